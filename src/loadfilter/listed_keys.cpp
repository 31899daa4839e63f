#include "loadfilter/listed_keys.h"

#include <algorithm>
#include <iterator>

void ListedKeys::Clear() noexcept { std::fill(std::begin(words_), std::end(words_), 0u); }

void ListedKeys::AddKeysOf(const DllNameSet& set) noexcept {
  for (std::size_t i = 0; i < set.size(); ++i) Add(set.KeyHashAt(i));
}
