#include "maintenance/sorted_yaml.h"

#include <map>
#include <utility>
#include <vector>

namespace brev {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Writes the node's explicit tag, if it had one in the source ("!!str",
// "!secret"): the tag, not the text, decides the value's type.
void emitTag(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // "?" marks an untagged plain scalar, "!" an untagged quoted one.
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix) == 0) {
    out << YAML::SecondaryTag(tag.substr(kCoreTagPrefix.size()));
  } else if (tag[0] == '!') {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

void emitScalar(YAML::Emitter& out, const YAML::Node& node) {
  emitTag(out, node);
  const std::string& text = node.Scalar();
  if (text.find('\n') != std::string::npos) {
    // A literal block is always text, whatever its lines say.
    out << YAML::Literal << text;
  } else if (node.Tag() == "!") {
    // Quoted in the source, quoted again: what reads as text stays text
    // ("443", "true", "2024-01-02", "1:20", "null"), for every YAML reader.
    out << YAML::DoubleQuoted << text;
  } else {
    out << text;
  }
}

void emitNode(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      // Sorted by construction: assigning a YAML::Node (as a sort would)
      // rebinds the node inside the document instead of copying it.
      std::map<std::string, std::pair<YAML::Node, YAML::Node>> entries;
      for (const auto& entry : node) {
        entries.emplace(entry.first.Scalar(), std::make_pair(entry.first, entry.second));
      }
      emitTag(out, node);
      out << YAML::BeginMap;
      for (const auto& [name, entry] : entries) {
        out << YAML::Key;
        if (entry.first.IsScalar()) {
          emitScalar(out, entry.first);
        } else {
          emitNode(out, entry.first);
        }
        out << YAML::Value;
        emitNode(out, entry.second);
      }
      out << YAML::EndMap;
      break;
    }
    case YAML::NodeType::Sequence:
      emitTag(out, node);
      out << YAML::BeginSeq;
      for (const auto& item : node) emitNode(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar: emitScalar(out, node); break;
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
