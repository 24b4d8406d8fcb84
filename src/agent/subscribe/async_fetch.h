// Fetches of many files at once without a thread per fetch.
//
// The library sends the pulls as asynchronous calls, a bounded number in
// flight, and tells each answer on a thread of its own; these helpers gather
// the answers. FetchBatch lets the caller take the answers in order as they
// come (the first files are written while later ones are still pulled);
// FetchListed tells one callback once the last file of a group has answered,
// so that no thread waits for a group's pulls.
//
//   FetchBatch batch(source, keys);                // every fetch is under way
//   for (std::size_t i = 0; i < keys.size(); ++i) Use(batch.Take(i));   // waits for keys[i]
//
//   FetchListed(source, listed, [](std::shared_ptr<FetchedFiles> files) { ... });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/model/keys.h"
#include "agent/subscribe/config_source.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config_file.h"

namespace corvane::agent::subscribe {

using FetchedFile = SDKResult<std::shared_ptr<ConfigFile>>;

// Subscribed fetches of `keys`, all started when it is made.
class FetchBatch {
 public:
  FetchBatch(ConfigSource& source, const std::vector<model::FileKey>& keys);
  FetchBatch(const FetchBatch&) = delete;
  FetchBatch& operator=(const FetchBatch&) = delete;

  // The answer for keys[i], once it has come; each is taken once.
  FetchedFile Take(std::size_t i);

 private:
  // Shared with the fetches' callbacks, which may come after the batch is gone.
  struct Answers {
    Mutex mu;
    std::condition_variable arrived;
    std::vector<std::optional<FetchedFile>> files GUARDED_BY(mu);
  };
  const std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

// Fresh (unsubscribed) fetches of a group's files, by file name.
using FetchedFiles = std::map<std::string, FetchedFile>;

// Fetches every file of `listed` whose names stay inside the agent's
// directories, side by side; `done` gets them all once the last has answered
// (on the thread of that answer, or on this one).
void FetchListed(ConfigSource& source, const SimpleConfigFileList& listed,
                 std::function<void(std::shared_ptr<FetchedFiles>)> done);

// The same, waiting on the calling thread (an owner's own, never a worker).
std::shared_ptr<FetchedFiles> FetchListedAndWait(ConfigSource& source, const SimpleConfigFileList& listed);

}  // namespace corvane::agent::subscribe
