#pragma once
// Reads a JSON text into one flat map from field name to JSONNode. No tree is
// built: scalar fields of nested objects land in the same map under their own
// names (a later field of a name replaces an earlier one, at any depth),
// arrays of scalars become lists of texts, arrays of objects keep one element
// object per array element, and nulls are dropped. Every reply and request the
// system receives as JSON is read this way, so the quirks are part of the
// contract with its callers.
//
// The text is read with RapidJSON's SAX reader in iterative mode: nesting
// depth costs heap, never stack, so hostile input cannot overflow the stack.
// The reader does not check UTF-8; bytes of strings are passed on unchanged.
//
// Thread-safety: a parser and the nodes it is building belong to one thread.
// Nodes handed out by node() stay valid after the parser is gone.

#include <map>
#include <memory>
#include <string>

#include "common/json_node.h"

namespace JSON {

class JSONParser {
 public:
  static constexpr int kParseOk = 0;
  static constexpr int kParseSetupFailed = 1;
  static constexpr int kParseInvalidJson = 2;

  JSONParser() = default;
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;
  virtual ~JSONParser() = default;

  // Reads exactly `length` bytes. Returns kParseOk, or kParseInvalidJson for
  // a text that is not JSON or ends early (the map then keeps what was read
  // before the fault). An empty text (or blanks only) is no error and gives
  // no nodes. Logs nothing: the caller decides what a bad text means.
  int parse(const char* text, unsigned length);

  // The node stored under the name, or an empty pointer.
  std::shared_ptr<JSONNode> node(const std::string& name) const;
  // Stores the node under its own name, replacing one of that name; false for
  // an empty pointer or an empty name.
  bool addNode(std::shared_ptr<JSONNode> node);
  // "{" + every node's JSONRepresentation in name order joined by "," + "}".
  std::string buildJSONRepresentation() const;

  int error() const { return error_; }
  const std::map<std::string, std::shared_ptr<JSONNode>>& nodes() const { return nodes_; }

 private:
  friend class JSONEventHandler;

  void OnKey(std::string name);
  void OnArrayBegin();
  void OnArrayEnd();
  void OnObjectBegin();
  void OnObjectEnd();
  void OnNumber(const char* text, unsigned length);
  void OnString(std::string value);
  void OnBool(bool value);
  void OnNull();
  // Steps shared by every scalar: the pending key takes the value, then the
  // value goes into the open array or the key node into the map.
  void TakeScalar(const std::string& asText);

  std::map<std::string, std::shared_ptr<JSONNode>> nodes_;
  int error_ = kParseOk;
  std::shared_ptr<JSONNode> pendingKey_;
  std::shared_ptr<JSONNode> openElement_;
  std::shared_ptr<JSONNode> openArray_;
};

}  // namespace JSON
