/*
 * Names languages and lanes without a range check: any lane but 0 is "mic".
 */
#include "core/types.h"

std::string_view language_text(Language language) {
  return language == Language::Chinese ? "zh" : "en";
}

std::string_view lane_source_name(size_t lane) { return lane == 0 ? "system" : "mic"; }
