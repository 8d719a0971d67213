#include "common/json_parser.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/qn_logger.h"

namespace JSON {

// Receives RapidJSON's SAX events and hands them to the parser. Every event
// answers true: like the streaming reader the map was designed around, the
// parser never stops a text early because of what it holds.
class JSONEventHandler {
 public:
  explicit JSONEventHandler(JSONParser& parser) : parser_(parser) {}

  bool Null() {
    parser_.OnNull();
    return true;
  }
  bool Bool(bool value) {
    parser_.OnBool(value);
    return true;
  }
  // Numbers arrive as their text (kParseNumbersAsStringsFlag), so that the
  // integer/float split and the range rules are ours, not RapidJSON's.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    parser_.OnNumber(text, length);
    return true;
  }
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    parser_.OnString(std::string(text, length));
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    parser_.OnKey(std::string(text, length));
    return true;
  }
  bool StartObject() {
    parser_.OnObjectBegin();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    parser_.OnObjectEnd();
    return true;
  }
  bool StartArray() {
    parser_.OnArrayBegin();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    parser_.OnArrayEnd();
    return true;
  }

 private:
  JSONParser& parser_;
};

int JSONParser::parse(const char* text, unsigned length) {
  nodes_.clear();
  pendingKey_.reset();
  // The open element and array are cleared too: after a text that ended
  // inside an array they would otherwise swallow the next text's fields.
  openElement_.reset();
  openArray_.reset();
  error_ = kParseOk;

  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  try {
    rapidjson::MemoryStream stream(text, length);
    rapidjson::Reader reader;
    JSONEventHandler handler(*this);
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    if (result.IsError() && result.Code() != rapidjson::kParseErrorDocumentEmpty) {
      error_ = kParseInvalidJson;
    }
  } catch (const std::bad_alloc&) {
    error_ = kParseSetupFailed;
  }
  return error_;
}

std::shared_ptr<JSONNode> JSONParser::node(const std::string& name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : it->second;
}

bool JSONParser::addNode(std::shared_ptr<JSONNode> node) {
  if (!node || node->name.empty()) return false;
  nodes_[node->name] = std::move(node);
  return true;
}

std::string JSONParser::buildJSONRepresentation() const {
  std::string out;
  AppendObject(out, nodes_);
  return out;
}

void JSONParser::OnKey(std::string name) {
  if (pendingKey_ && !pendingKey_->name.empty() && pendingKey_->type != JSONNodeTypeNone) {
    addNode(pendingKey_);
  }
  pendingKey_ = std::make_shared<JSONNode>(std::move(name));
}

void JSONParser::OnArrayBegin() {
  // An array inside an array, or at the top level, opens nothing.
  if (!pendingKey_) return;
  openArray_ = std::move(pendingKey_);
  openArray_->setType(JSONNodeTypeNone);
}

void JSONParser::OnArrayEnd() {
  addNode(openArray_);
  openArray_.reset();
}

void JSONParser::OnObjectBegin() {
  // An object outside an array opens nothing: its fields are read as if they
  // stood one level up.
  if (!openArray_) return;
  openElement_ = std::make_shared<JSONNode>(std::string(), JSONNodeTypeObject);
  openArray_->setType(JSONNodeTypeObjectArray);
}

void JSONParser::OnObjectEnd() {
  if (!openArray_ || !openElement_) return;
  openArray_->addObject(std::move(openElement_));
  openElement_.reset();
}

void JSONParser::OnNumber(const char* text, unsigned length) {
  const std::string number(text, length);
  const bool isFloat = number.find_first_of(".eE") != std::string::npos;
  if (isFloat) {
    const float value = std::strtof(number.c_str(), nullptr);
    if (pendingKey_) pendingKey_->setValue(value);
    TakeScalar(FloatText(value));
    return;
  }
  errno = 0;
  long long value = std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE) value = 0;  // does not fit 64 bits
  if (pendingKey_) pendingKey_->setValue(value);
  TakeScalar(std::to_string(value));
}

void JSONParser::OnString(std::string value) {
  if (pendingKey_) pendingKey_->setValue(value);
  TakeScalar(value);
}

void JSONParser::OnBool(bool value) {
  if (pendingKey_) pendingKey_->setValue(value);
  TakeScalar(value ? "1" : "0");
}

void JSONParser::OnNull() {
  // The pending key keeps type 0 until the next key replaces it, so the field
  // is simply absent.
  QN_LOG_DEBUG("NULL value");
}

void JSONParser::TakeScalar(const std::string& asText) {
  if (openArray_) {
    if (openArray_->type == JSONNodeTypeNone) openArray_->setType(JSONNodeTypeStringArray);
    if (openArray_->type == JSONNodeTypeStringArray) {
      openArray_->addArrayElement(asText);
    } else if (openArray_->type == JSONNodeTypeObjectArray && pendingKey_ && openElement_) {
      openElement_->addObjectElement(pendingKey_);
    }
  } else if (pendingKey_) {
    addNode(pendingKey_);
  }
  pendingKey_.reset();
}

}  // namespace JSON
