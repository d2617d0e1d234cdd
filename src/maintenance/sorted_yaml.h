#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace brev {

// Writes `document` as block YAML with the keys of every mapping sorted and
// `indent` spaces per level. Comments and the original key order are not
// kept, and nothing else changes what the document says: keys and values
// quoted in the source stay quoted, explicit tags ("!!str 123", "!secret")
// are kept, plain values stay plain, and multi-line texts become literal
// blocks.
std::string EmitSortedYaml(const YAML::Node& document, int indent = 4);

// Replaces the value at the dotted `path` ("grpc.cloud.serverPort", read
// through nested mappings) by `value`. False, with nothing changed, when
// some segment of the path is missing.
bool SetDottedKey(YAML::Node& document, std::string_view path, const YAML::Node& value);

}  // namespace brev
