/*
 * Converts the control requests and responses to JSON and back. The writers emit fields in a fixed
 * order. The readers share one pattern: a StrictObject is given a problem list, every field is
 * read into a fresh record, and only then does Problems turn the list into one error or let the
 * record through. A key has to be spelled the same in a type's writer and reader.
 */
#include "control/api.h"

#include <utility>

#include "base/text.h"

namespace kestro::control {

namespace {

// Problems of one record as a single error: "<record>: a; b". Unknown keys
// are not problems: a newer peer may send more.
Status Problems(std::string_view record, const std::vector<std::string>& problems) {
  // An empty list means success, so this has to run after the last field was read; anything added
  // later would go unreported.
  if (problems.empty()) return Ok();
  return Failf("{}: {}", record, Join(problems, "; "));
}

}  // namespace

void PromptRequest::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("text", Text);
  // The key is written only for a non-empty list, so a plain prompt is sent as an object with just
  // its text.
  if (!Attachments.empty()) {
    w.Key("attachments").BeginArray();
    for (const auto& path : Attachments) w.String(path);
    w.EndArray();
  }
  w.EndObject();
}

Result<PromptRequest> PromptRequest::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  PromptRequest r;
  // The reads are not checked one by one, so a peer that got several fields wrong can learn of
  // them all from a single error.
  o.Get("text", r.Text);
  o.Get("attachments", r.Attachments);
  if (auto ok = Problems("prompt request", problems); !ok) return Fail(ok.error());
  return r;
}

void TextRequest::ToJSON(json::Writer& w) const { w.BeginObject().Field("text", Text).EndObject(); }

// Uses the same text key as a prompt request, but does not read attachments.
Result<TextRequest> TextRequest::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  TextRequest r;
  o.Get("text", r.Text);
  if (auto ok = Problems("text request", problems); !ok) return Fail(ok.error());
  return r;
}

void CommandRequest::ToJSON(json::Writer& w) const { w.BeginObject().Field("line", Line).EndObject(); }

Result<CommandRequest> CommandRequest::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  CommandRequest r;
  o.Get("line", r.Line);
  if (auto ok = Problems("command request", problems); !ok) return Fail(ok.error());
  return r;
}

void ErrorResponse::ToJSON(json::Writer& w) const { w.BeginObject().Field("error", Error).EndObject(); }

// A failure here means the body did not fit the record. An error reported by the peer arrives as a
// successful result, with its message in Error.
Result<ErrorResponse> ErrorResponse::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  ErrorResponse r;
  o.Get("error", r.Error);
  if (auto ok = Problems("error response", problems); !ok) return Fail(ok.error());
  return r;
}

void UploadResponse::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("path", Path).Field("size", Size).EndObject();
}

Result<UploadResponse> UploadResponse::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  UploadResponse r;
  // Path and size are both read before the check, so a failed upload response never hands the
  // caller a half-filled record.
  o.Get("path", r.Path);
  o.Get("size", r.Size);
  if (auto ok = Problems("upload response", problems); !ok) return Fail(ok.error());
  return r;
}

void StateResponse::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("session", Session)
      .Field("title", Title)
      .Field("workspace", Workspace)
      .Field("model", Model)
      .Field("state", State)
      .Field("detail", Detail)
      .Key("counters");
  // Must directly follow the counters key, as it writes the value belonging to it; the fields
  // after it continue the outer object.
  Counters.ToJSON(w);
  w.Field("compact_at", CompactAt)
      .Field("tasks", Tasks)
      .Field("last_seq", LastSeq)
      .Field("pid", PID)
      .Field("role", Role)
      .Field("version", Version)
      .EndObject();
}

Result<StateResponse> StateResponse::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  StateResponse r;
  o.Get("session", r.Session);
  o.Get("title", r.Title);
  o.Get("workspace", r.Workspace);
  o.Get("model", r.Model);
  o.Get("state", r.State);
  o.Get("detail", r.Detail);
  // When no object is taken, Counters keeps its default value and the remaining fields are still
  // read.
  if (const json::Value* counters = o.TakeObject("counters")) {
    auto c = engine::Counters::FromJSON(*counters);
    // A failure in the nested record joins the same list under a prefix, so it does not hide
    // problems of later fields. A nested error x ends up as "state: counters: x".
    if (c) r.Counters = *c;
    else problems.push_back("counters: " + c.error().Message());
  }
  o.Get("compact_at", r.CompactAt);
  o.Get("tasks", r.Tasks);
  o.Get("last_seq", r.LastSeq);
  o.Get("pid", r.PID);
  o.Get("role", r.Role);
  o.Get("version", r.Version);
  // r is returned only when neither the outer fields nor the counters left a problem.
  if (auto ok = Problems("state", problems); !ok) return Fail(ok.error());
  return r;
}

}  // namespace kestro::control
