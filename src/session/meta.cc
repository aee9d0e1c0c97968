/*
 * Turns a session's summary into the text of meta.json and back. The keys are spelled out once for
 * each direction and must change together, or a written field is not read back.
 */
#include "session/meta.h"

#include <utility>
#include <vector>

#include "base/record_reader.h"

namespace kestro::session {

std::string Meta::ToFileText() const {
  std::vector<json::Value::Member> m;
  auto add = [&m](std::string key, json::Value v) { m.push_back({std::move(key), std::move(v)}); };
  add("id", json::Value::String(ID));
  // Title, provider and model are left out when empty; the other keys are written even then.
  if (!Title.empty()) add("title", json::Value::String(Title));
  add("workspace", json::Value::String(Workspace));
  if (!Provider.empty()) add("provider", json::Value::String(Provider));
  if (!Model.empty()) add("model", json::Value::String(Model));
  add("created_at", json::Value::String(FormatUTC(CreatedAt)));
  add("updated_at", json::Value::String(FormatUTC(UpdatedAt)));
  add("version", json::Value::Int(Version));
  return json::Indent(json::Value::Object(std::move(m)));
}

Result<Meta> Meta::FromJSON(const json::Value& v) {
  Meta meta;
  json::RecordReader r(v);
  r.Get("id", meta.ID)
      .Get("title", meta.Title)
      .Get("workspace", meta.Workspace)
      .Get("provider", meta.Provider)
      .Get("model", meta.Model)
      .Get("created_at", meta.CreatedAt)
      .Get("updated_at", meta.UpdatedAt)
      .Get("version", meta.Version);
  if (!r.status()) return Fail(r.status().error());
  return meta;
}

// Syntax and field errors come back the same way: Store::loadMeta rebuilds the summary on either,
// and List skips the entry.
Result<Meta> ParseMeta(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return Meta::FromJSON(*v);
}

}  // namespace kestro::session
