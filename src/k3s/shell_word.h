#pragma once

#include <string>
#include <string_view>

namespace brev {

// `value` as one word of a bash command line: unchanged when it holds no
// character the shell treats specially, otherwise single-quoted (an
// embedded single quote becomes '\''), so that it always stays data.
std::string ShellWord(std::string_view value);

}  // namespace brev
