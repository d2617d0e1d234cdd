#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace brev {

// Parses one YAML document; the error carries the parser's reason.
Result<YAML::Node> ParseYamlText(const std::string& text);

// Writes `document` as block YAML, keys in their order, two spaces per
// level. Comments are not kept. Multi-line texts become literal block
// scalars with the chomping and indentation indicators their exact text
// needs, so they read back unchanged; a text that was quoted in the source
// and would read back as another type (true, 443, null) stays quoted, and so
// does such a text assigned from code; a boolean or number set from code
// carries the tag "?" to be written plain.
std::string EmitYamlText(const YAML::Node& document);

}  // namespace brev
