/* A program linked with a run path that has an empty entry: the run path
   check must refuse it (see check_run_path.cmake). */
int main(void) { return 0; }
