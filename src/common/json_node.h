#pragma once
// One value of a parsed JSON text (see JSONParser): a named scalar, a list of
// scalars kept as texts, a list of element objects, or one element object
// holding its scalar fields. Readers look at `type` first and then read the
// matching public value field; a field of another type holds its zero value.
//
// Thread-safety: none. A node is built by one thread; once handed out it is
// only read, and may then be shared between threads.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace JSON {

enum JSONNodeType : int {
  JSONNodeTypeNone = 0,  // no value (also an array before its first element)
  JSONNodeTypeString = 1,
  JSONNodeTypeInt = 2,          // signed 64-bit
  JSONNodeTypeFloat = 3,        // 32-bit
  JSONNodeTypeStringArray = 4,  // array of scalars, each kept as text
  JSONNodeTypeObjectArray = 5,  // array of element objects
  JSONNodeTypeBool = 6,
  JSONNodeTypeObject = 7,  // one element of an object array
};

class JSONNode {
 public:
  using NodeList = std::vector<std::shared_ptr<JSONNode>>;

  JSONNode() = default;
  explicit JSONNode(std::string name);
  JSONNode(std::string name, JSONNodeType type);
  JSONNode(std::string name, const std::string& value);
  JSONNode(const JSONNode&) = delete;
  JSONNode& operator=(const JSONNode&) = delete;

  void setType(JSONNodeType type) { this->type = type; }
  void setValue(long long value);
  void setValue(float value);
  void setValue(bool value);
  void setValue(const std::string& value);
  // Without this overload a string literal would pick setValue(bool).
  void setValue(const char* value) { setValue(std::string(value)); }

  // Each returns false, changing nothing, unless the node has the type the
  // operation belongs to (4, 5 and 7 in this order).
  bool addArrayElement(const std::string& value);
  bool addObject(std::shared_ptr<JSONNode> element);
  bool addObjectElement(std::shared_ptr<JSONNode> field);

  // The field of that name of an element object; empty when absent or when
  // this node is not an element object.
  std::shared_ptr<JSONNode> ObjectNode(const std::string& name) const;
  // The elements of an object array in document order; empty until the first
  // element was added.
  const std::shared_ptr<NodeList>& objectsList() const { return objects_; }

  // `"name":value`, compact, with the escapes RFC 8259 requires; the empty
  // text for a node of type 0.
  std::string JSONRepresentation() const;

  std::string name;
  JSONNodeType type = JSONNodeTypeNone;
  std::string stringValue;
  std::vector<std::string> stringList;
  long long intValue = 0;
  float floatValue = 0.0F;
  bool boolValue = false;

 private:
  void AppendValue(std::string& out) const;

  std::shared_ptr<NodeList> objects_;
  std::map<std::string, std::shared_ptr<JSONNode>> fields_;
};

// Writes the nodes as one compact object, in name order; nodes that write
// nothing (type 0) are left out.
void AppendObject(std::string& out, const std::map<std::string, std::shared_ptr<JSONNode>>& nodes);
// Writes text as a JSON string (quotes included) onto out.
void AppendQuoted(std::string& out, const std::string& text);
// A float as a default-formatted standard stream prints it (six significant
// digits), which is how both the string lists and the writer show floats.
std::string FloatText(float value);

}  // namespace JSON
