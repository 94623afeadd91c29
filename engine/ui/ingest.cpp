// The Kafka sink's console side: batches pushed to /api/ingest, the stored offsets a consumer
// resumes from, and the outside sink process's status file.
#include <algorithm>

#include "base/files.h"
#include "kafkasink/kafkasink.h"
#include "ui/server.h"

namespace vexil::ui {

// Answers three console routes: it stores a pushed batch through kafkasink, lists a consumer
// group's stored offsets, and reports the sink's status file. Returning true means the request was
// handled, even when it failed; false lets the caller try other routes. Failures here also go out
// with HTTP status 200, so a client must read the body to tell them apart. Without a repository,
// the first two routes answer with an error and the third says the sink is not present.
bool Server::routeIngest(Request& r, Response& w, bool get, bool post) {
  if (post && r.Path == "/api/ingest") {
    if (Repo == nullptr) return sendError(w, 200, "no library"), true;
    // A request without a body gets a reader that reports zero bytes, so the decoder has something
    // to call and sees an empty input.
    kafkasink::BodyReader read = r.Body ? r.Body : kafkasink::BodyReader([](char*, size_t) -> base::Result<size_t> { return 0; });
    auto req = kafkasink::DecodeRequest(read, kafkasink::kIngestBodyLimit);
    if (!req.ok()) return sendError(w, 200, "invalid ingest body: " + std::string(req.status().message())), true;
    auto res = kafkasink::Ingest(*Repo, *req);
    if (!res.ok()) return sendError(w, 200, res.status().message()), true;
    sendJSON(w, 200, kafkasink::ResultJson(*res));
    return true;
  }
  if (get && r.Path == "/api/ingest/offsets") {
    const std::string group = r.Query("group");
    if (group.empty()) return sendError(w, 200, "group is required"), true;
    if (Repo == nullptr) return sendError(w, 200, "no library"), true;
    auto offs = kafkasink::LoadOffsets(*Repo, group);
    if (!offs.ok()) return sendError(w, 200, offs.status().message()), true;
    const std::string topic = r.Query("topic");
    std::vector<kafkasink::PartitionOffset> list;
    for (const auto& [_, o] : *offs)
      if (topic.empty() || o.Topic == topic) list.push_back(o);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.Topic != b.Topic ? a.Topic < b.Topic : a.Partition < b.Partition;
    });
    base::Json arr = base::Json::array();
    for (const auto& o : list) arr.push_back(kafkasink::OffsetJson(o));
    base::Json out = base::Json::object();
    out["group"] = group;
    out["offsets"] = arr;
    sendJSON(w, 200, out);
    return true;
  }
  if (get && r.Path == "/api/kafka") {
    base::Json out = base::Json::object();
    auto raw = Repo ? base::ReadFile(Repo->Root() + "/kafka-sink.json") : base::Result<std::string>(base::Error("no library"));
    auto j = raw.ok() ? base::ParseJson(*raw) : base::Result<base::Json>(raw.status());
    if (!j.ok() || !j->is_object()) {
      out["present"] = false;
      sendJSON(w, 200, out);
      return true;
    }
    // The file's own fields are passed through, and present and ageMs are set afterwards so they
    // override fields of the same name.
    out = std::move(*j);
    out["present"] = true;
    int64_t age = 0;
    if (auto it = out.find("updatedMs"); it != out.end() && it->is_number()) {
      // With the clock at 10000 and updatedMs at 7500, ageMs is 2500; it stays 0 when the field is
      // missing or not a number.
      age = Clock->UnixMillis() - static_cast<int64_t>(it->get<double>());
    }
    out["ageMs"] = age;
    sendJSON(w, 200, out);
    return true;
  }
  return false;
}

}  // namespace vexil::ui
