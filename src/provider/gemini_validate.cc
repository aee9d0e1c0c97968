/*
 * Walks a request body from contents through parts to each functionResponse and repairs the parts
 * nested there. repairFunctionResponse judges all nested parts of one response before it changes
 * any of them. The first error stops the walk, so function responses repaired earlier stay changed
 * and a failed body should not be reused. The overload for encoded bodies parses, runs the tree
 * version and encodes again only when that reports a change.
 */
#include "provider/gemini_validate.h"

#include <vector>

namespace kestro::provider {
namespace {

// Gives the type words used in the error texts, so an array reads as "list" there.
std::string_view typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "boolean";
    case json::Type::kNumber: return "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "list";
    case json::Type::kObject: return "object";
  }
  return "value";
}

// Whether v is a list of objects; absent and null count as an empty list.
Status checkListOfObjects(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return Ok();
  if (!v->IsArray()) return Failf("expected a list of objects, got {}", typeName(*v));
  for (size_t i = 0; i < v->Items().size(); i++) {
    const json::Value& item = v->Items()[i];
    if (!item.IsObject()) return Failf("item {}: expected an object, got {}", i, typeName(item));
  }
  return Ok();
}

bool nonEmptyString(const json::Value* v) { return v != nullptr && v->IsString() && !v->AsString().empty(); }

// Checks one nested part; true when it is text to be moved out.
Result<bool> checkNestedPart(const json::Value& part, const std::string& path) {
  // The member count matters as much as the key: {"text": "a", "thought": true} has two members
  // and ends at the last error, as does an empty object.
  const auto& members = part.Members();
  if (members.size() == 1 && members[0].key == "text") {
    if (!members[0].value.IsString()) return Failf("{}.text must be a string", path);
    return true;
  }
  if (members.size() == 1 && members[0].key == "inlineData") {
    const json::Value& inline_data = members[0].value;
    if (!nonEmptyString(inline_data.Find("mimeType")) || !nonEmptyString(inline_data.Find("data"))) {
      return Failf("{}.inlineData requires nonempty mimeType and data", path);
    }
    return false;
  }
  return Failf("{} must contain only inlineData (text belongs in functionResponse.response)", path);
}

// Checks the nested parts of one function response and moves their texts
// into response.attachment_notes. Returns whether it changed anything.
Result<bool> repairFunctionResponse(json::Value& fr, size_t i, size_t j) {
  json::Value* nested = fr.FindMutable("parts");
  if (nested == nullptr || nested->IsNull()) return false;
  const std::string where = fmt::format("contents[{}].parts[{}].functionResponse", i, j);
  if (auto st = checkListOfObjects(nested); !st) return Fail(Wrapf(st.error(), "{}.parts", where));

  std::vector<std::string> moved;
  // Entry k tells whether nested item k is text. The second loop depends on the two staying the
  // same length and order.
  std::vector<bool> is_text;
  for (size_t k = 0; k < nested->Items().size(); k++) {
    auto text = checkNestedPart(nested->Items()[k], fmt::format("{}.parts[{}]", where, k));
    if (!text) return Fail(text.error());
    is_text.push_back(*text);
    if (*text) moved.push_back(nested->Items()[k].Members()[0].value.AsString());
  }
  // With no text to move, response is not looked at, so its absence or a wrong type is an error
  // only when notes must be stored in it.
  if (moved.empty()) return false;

  json::Value* response = fr.FindMutable("response");
  if (response == nullptr || !response->IsObject()) return Failf("{}.response must be an object", where);
  json::Value notes = json::Value::Array();
  // Notes already present come first and are never lost: a list is copied, and any other value
  // becomes the first item. An old note "a" with moved text "b" gives ["a", "b"].
  if (const json::Value* old = response->Find("attachment_notes"); old != nullptr && !old->IsNull()) {
    if (old->IsArray()) {
      notes = *old;
    } else {
      notes.Append(*old);
    }
  }
  for (auto& text : moved) notes.Append(json::Value::String(std::move(text)));
  response->Set("attachment_notes", std::move(notes));

  std::vector<json::Value> kept;
  auto& items = nested->MutableItems();
  for (size_t k = 0; k < items.size(); k++) {
    if (!is_text[k]) kept.push_back(std::move(items[k]));
  }
  // Once every nested part was text, the key itself goes, so no empty parts list is sent. The
  // nested pointer must not be used after the erase.
  if (kept.empty()) {
    std::erase_if(fr.MutableMembers(), [](const json::Value::Member& m) { return m.key == "parts"; });
  } else {
    *nested = json::Value::Array(std::move(kept));
  }
  return true;
}

}  // namespace

Result<bool> repairGeminiToolResponseParts(json::Value& body) {
  if (!body.IsObject()) return Failf("expected a JSON object, got {}", typeName(body));
  json::Value* contents = body.FindMutable("contents");
  if (auto st = checkListOfObjects(contents); !st) return Fail(Wrap(st.error(), "contents"));
  if (contents == nullptr || contents->IsNull()) return false;

  bool changed = false;
  auto& content_items = contents->MutableItems();
  for (size_t i = 0; i < content_items.size(); i++) {
    json::Value* parts = content_items[i].FindMutable("parts");
    if (auto st = checkListOfObjects(parts); !st) return Fail(Wrapf(st.error(), "contents[{}].parts", i));
    // A turn without parts has nothing to repair and is not an error.
    if (parts == nullptr || parts->IsNull()) continue;
    auto& part_items = parts->MutableItems();
    for (size_t j = 0; j < part_items.size(); j++) {
      json::Value* fr = part_items[j].FindMutable("functionResponse");
      if (fr == nullptr || fr->IsNull()) continue;
      if (!fr->IsObject()) {
        return Failf("contents[{}].parts[{}].functionResponse: expected an object, got {}", i, j, typeName(*fr));
      }
      auto repaired = repairFunctionResponse(*fr, i, j);
      if (!repaired) return Fail(repaired.error());
      // An earlier repair must not be forgotten when a later function response needs none.
      changed = changed || *repaired;
    }
  }
  return changed;
}

Result<std::string> repairGeminiToolResponseParts(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  auto changed = repairGeminiToolResponseParts(*parsed);
  if (!changed) return Fail(changed.error());
  if (!*changed) return std::string(body);
  return json::CompactSorted(*parsed);
}

}  // namespace kestro::provider
