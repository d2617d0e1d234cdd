#include "maintenance/sorted_yaml.h"

#include <map>
#include <regex>
#include <utility>
#include <vector>

namespace brev {
namespace {

// A plain scalar with this text would read back as a number, boolean or
// null rather than as text.
bool readsAsNonText(const std::string& text) {
  static const std::regex pattern(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|y|Y|n|N|)"
      R"([-+]?[0-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7]+|)"
      R"([-+]?([0-9][0-9_]*)?\.[0-9]*([eE][-+]?[0-9]+)?|[-+]?[0-9]+[eE][-+]?[0-9]+|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return text.empty() || std::regex_match(text, pattern);
}

void emitNode(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      // Sorted by construction: assigning a YAML::Node (as a sort would)
      // rebinds the node inside the document instead of copying it.
      std::map<std::string, YAML::Node> entries;
      for (const auto& entry : node) entries.emplace(entry.first.Scalar(), entry.second);
      out << YAML::BeginMap;
      for (const auto& [key, value] : entries) {
        out << YAML::Key << key << YAML::Value;
        emitNode(out, value);
      }
      out << YAML::EndMap;
      break;
    }
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emitNode(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // "!" is the tag yaml-cpp gives a scalar that was quoted in the source.
      if (text.find('\n') != std::string::npos) {
        out << YAML::Literal << text;
      } else if (node.Tag() == "!" && readsAsNonText(text)) {
        out << YAML::DoubleQuoted << text;
      } else {
        out << text;
      }
      break;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: out << YAML::Null; break;
  }
}

}  // namespace

std::string EmitSortedYaml(const YAML::Node& document, int indent) {
  if (!document.IsDefined() || document.IsNull()) return "{}\n";
  YAML::Emitter out;
  out.SetIndent(indent);
  emitNode(out, document);
  return std::string(out.c_str()) + "\n";
}

bool SetDottedKey(YAML::Node& document, std::string_view path, const YAML::Node& value) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    segments.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Walk with const lookups so that a missing segment adds nothing.
  YAML::Node parent = document;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!parent.IsMap()) return false;
    YAML::Node child = std::as_const(parent)[segments[i]];
    if (!child.IsDefined()) return false;
    parent.reset(child);
  }
  if (!parent.IsMap() || !std::as_const(parent)[segments.back()].IsDefined()) return false;
  parent[segments.back()] = value;
  return true;
}

}  // namespace brev
