/*
 * Holds typed JSON values and writes them back as compact text. The setValue overloads store a
 * value and switch the type with it, while the add methods work only on a node that already has
 * the fitting type. JSONRepresentation writes the quoted name and leaves the rest to AppendValue,
 * which recurses for array elements and goes through AppendObject, and so back to
 * JSONRepresentation, for an object's fields.
 */
#include "common/json_node.h"

#include <sstream>
#include <utility>

namespace JSON {

// type stays JSONNodeTypeNone, so the node writes nothing until setType or setValue is called.
JSONNode::JSONNode(std::string name) : name(std::move(name)) {}

JSONNode::JSONNode(std::string name, JSONNodeType type) : name(std::move(name)), type(type) {}

JSONNode::JSONNode(std::string name, const std::string& value)
    : name(std::move(name)), type(JSONNodeTypeString), stringValue(value) {}

void JSONNode::setValue(long long value) {
  intValue = value;
  type = JSONNodeTypeInt;
}

void JSONNode::setValue(float value) {
  floatValue = value;
  type = JSONNodeTypeFloat;
}

void JSONNode::setValue(bool value) {
  boolValue = value;
  type = JSONNodeTypeBool;
}

void JSONNode::setValue(const std::string& value) {
  stringValue = value;
  type = JSONNodeTypeString;
}

bool JSONNode::addArrayElement(const std::string& value) {
  if (type != JSONNodeTypeStringArray) return false;
  stringList.push_back(value);
  return true;
}

bool JSONNode::addObject(std::shared_ptr<JSONNode> element) {
  if (type != JSONNodeTypeObjectArray) return false;
  if (!objects_) objects_ = std::make_shared<NodeList>();
  objects_->push_back(std::move(element));
  return true;
}

bool JSONNode::addObjectElement(std::shared_ptr<JSONNode> field) {
  if (type != JSONNodeTypeObject || !field) return false;
  // std::move only casts here; the assignment empties the pointer after the name has been read as
  // the key. A second field of the same name replaces the first.
  fields_[field->name] = std::move(field);
  return true;
}

std::shared_ptr<JSONNode> JSONNode::ObjectNode(const std::string& fieldName) const {
  if (type != JSONNodeTypeObject) return nullptr;
  auto it = fields_.find(fieldName);
  return it == fields_.end() ? nullptr : it->second;
}

std::string JSONNode::JSONRepresentation() const {
  std::string out;
  // A name and colon without a value would be invalid JSON; AppendObject relies on this empty text
  // to skip the node.
  if (type == JSONNodeTypeNone) return out;
  AppendQuoted(out, name);
  out += ':';
  AppendValue(out);
  return out;
}

// Types 5 to 7 never come from the system's own writers; they are written as
// the JSON they were read from so that a parsed reply printed into a debug
// line stays readable.
void JSONNode::AppendValue(std::string& out) const {
  switch (type) {
    case JSONNodeTypeNone:
      break;
    case JSONNodeTypeString:
      AppendQuoted(out, stringValue);
      break;
    case JSONNodeTypeInt:
      out += std::to_string(intValue);
      break;
    case JSONNodeTypeFloat:
      out += FloatText(floatValue);
      break;
    case JSONNodeTypeStringArray: {
      out += '[';
      const char* separator = "";
      for (const auto& element : stringList) {
        out += separator;
        AppendQuoted(out, element);
        separator = ",";
      }
      out += ']';
      break;
    }
    case JSONNodeTypeObjectArray: {
      out += '[';
      const char* separator = "";
      // The list is null until the first addObject, and such an array is written as [].
      if (objects_) {
        for (const auto& element : *objects_) {
          if (!element) continue;
          out += separator;
          // Array elements carry no name in JSON, so the value alone is written.
          element->AppendValue(out);
          separator = ",";
        }
      }
      out += ']';
      break;
    }
    case JSONNodeTypeBool:
      out += boolValue ? "true" : "false";
      break;
    case JSONNodeTypeObject:
      AppendObject(out, fields_);
      break;
  }
}

// The names written come from the nodes themselves; the map keys only set the order. Pointers must
// not be null, which addObjectElement ensures for fields_.
void AppendObject(std::string& out, const std::map<std::string, std::shared_ptr<JSONNode>>& nodes) {
  out += '{';
  const char* separator = "";
  for (const auto& [name, node] : nodes) {
    std::string piece = node->JSONRepresentation();
    // A type-0 node (an empty array read from a text) writes nothing; joining
    // it anyway would leave a stray comma and an invalid object.
    if (piece.empty()) continue;
    out += separator;
    out += piece;
    separator = ",";
  }
  out += '}';
}

void AppendQuoted(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and send them
    // to the control-character branch; as unsigned values they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // The remaining control characters get four hex digits, high half first: byte 0x1F ends in
        // 001f.
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string FloatText(float value) {
  std::ostringstream stream;
  // 2.0 prints as 2 and 1234567 as 1.23457e+06, so the text need not read back as the same float.
  stream << value;
  return stream.str();
}

}  // namespace JSON
