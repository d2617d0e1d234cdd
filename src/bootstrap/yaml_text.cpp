#include "bootstrap/yaml_text.h"

#include <regex>
#include <string_view>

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

// Whether the scalar is meant as text. yaml-cpp tags a scalar quoted in the
// source "!", a plain one "?", and one assigned from code "" (code that
// means a boolean or number sets "?" itself); an explicit !!str is text too.
bool wasQuoted(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag().empty() || node.Tag() == "tag:yaml.org,2002:str";
}

// A literal block holds only printable text (tabs and line feeds aside).
bool fitsLiteralBlock(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\n' || c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return text.find('\n') != std::string_view::npos;
}

std::string singleLineScalar(const std::string& text, bool quoted) {
  YAML::Emitter out;
  if (quoted && readsAsNonText(text)) {
    out << YAML::DoubleQuoted << text;
  } else {
    out << text;
  }
  return out.c_str();
}

std::string indentation(int n) { return std::string(static_cast<size_t>(n), ' '); }

// "|" with "-" (no final line feed) or "+" (more than one), and an explicit
// indentation when the first line itself starts with a space, then the
// lines at `indent`.
void appendLiteral(std::string& out, const std::string& text, int indent) {
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body(text.data(), text.size() - trailing);
  size_t firstContent = body.find_first_not_of('\n');
  out += '|';
  if (firstContent != std::string_view::npos && body[firstContent] == ' ') out += '2';
  if (trailing == 0) out += '-';
  if (trailing > 1) out += '+';
  out += '\n';
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty()) out += indentation(indent);
    out += line;
    out += '\n';
    start = end + 1;
  }
  for (size_t i = 1; i < trailing; ++i) out += '\n';
}

bool isEmptyCollection(const YAML::Node& node) {
  return (node.IsMap() || node.IsSequence()) && node.size() == 0;
}

void appendNode(std::string& out, const YAML::Node& node, int indent);

// The value after "key:" or "-": on the same line for scalars and empty
// collections, on the following lines otherwise.
void appendValue(std::string& out, const YAML::Node& value, int indent, bool inSequence) {
  if (value.IsMap() && value.size() > 0) {
    out += '\n';
    appendNode(out, value, indent + 2);
  } else if (value.IsSequence() && value.size() > 0) {
    out += '\n';
    // Kubernetes style: a list under a key starts at the key's column.
    appendNode(out, value, inSequence ? indent + 2 : indent);
  } else if (value.IsMap()) {
    out += " {}\n";
  } else if (value.IsSequence()) {
    out += " []\n";
  } else if (value.IsScalar() && fitsLiteralBlock(value.Scalar())) {
    out += ' ';
    appendLiteral(out, value.Scalar(), indent + 2);
  } else if (value.IsScalar()) {
    out += ' ' + singleLineScalar(value.Scalar(), wasQuoted(value)) + '\n';
  } else {
    out += " null\n";
  }
}

void appendNode(std::string& out, const YAML::Node& node, int indent) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      out += indentation(indent) + singleLineScalar(entry.first.Scalar(), wasQuoted(entry.first));
      out += ':';
      appendValue(out, entry.second, indent, false);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      out += indentation(indent) + '-';
      if (item.IsMap() && item.size() > 0) {
        // The first entry shares the dash's line; the rest align with it.
        std::string nested;
        appendNode(nested, item, indent + 2);
        out += ' ';
        out += std::string_view(nested).substr(static_cast<size_t>(indent) + 2);
      } else {
        appendValue(out, item, indent, true);
      }
    }
  } else {
    std::string value;
    appendValue(value, node, indent, false);
    out += value.substr(1);
  }
}

}  // namespace

Result<YAML::Node> ParseYamlText(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

std::string EmitYamlText(const YAML::Node& document) {
  if (!document.IsDefined() || document.IsNull()) return "{}\n";
  if (isEmptyCollection(document)) return document.IsMap() ? "{}\n" : "[]\n";
  std::string out;
  appendNode(out, document, 0);
  return out;
}

}  // namespace brev
