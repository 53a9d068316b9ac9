// Handing stored generic options to the library objects that use them.
#include "engine/engine.h"

namespace tavelo {

void RIveruzUVazud::set_object_options(void *object, const Dictionary &options) {
  const AVDictionaryEntry *entry = nullptr;
  while ((entry = lav::av_dict_get(options.get(), "", entry, AV_DICT_IGNORE_SUFFIX)))
    lav::av_opt_set(object, entry->key, entry->value, AV_OPT_SEARCH_CHILDREN);
}

void RIveruzUVazud::apply_context_options(void *object, OptionHolder holder, int flags) const {
  Dictionary options;
  apply_generic_options(options, holder, flags);
  set_object_options(object, options);
}

} // namespace tavelo
