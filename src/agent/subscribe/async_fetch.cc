/*
 * Starts asynchronous fetches from a ConfigSource and collects their answers. FetchBatch starts
 * one subscribed fetch per key, and Take blocks on that key's slot. FetchListed starts
 * unsubscribed fetches for the listed files, gathers the answers by file name and calls `done`
 * once, after the last one. FetchListedAndWait blocks on FetchListed's callback. The state
 * callbacks write to lives in shared_ptr-held structs they capture, so it outlives the caller's
 * frame.
 */
#include "agent/subscribe/async_fetch.h"

#include <atomic>
#include <utility>

#include "agent/model/file_config_model.h"

namespace corvane::agent::subscribe {

FetchBatch::FetchBatch(ConfigSource& source, const std::vector<model::FileKey>& keys) {
  {
    MutexLock lock(answers_->mu);
    // Slots are sized before any fetch starts, so an answer delivered at once finds its index.
    answers_->files.resize(keys.size());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const model::FileKey& key = keys[i];
    source.FetchConfigFileAsync({.Namespace = key.Namespace,
                                 .FileGroup = key.Group,
                                 .FileName = key.FileName,
                                 .Subscribe = true,
                                 .Mode = AgentMode},
                                [answers = answers_, i](FetchedFile file) {
                                  MutexLock lock(answers->mu);
                                  // Each callback fills only its own index i, under the shared
                                  // mutex.
                                  answers->files[i].emplace(std::move(file));
                                  answers->arrived.notify_all();
                                });
  }
}

FetchedFile FetchBatch::Take(std::size_t i) {
  MutexLock lock(answers_->mu);
  // Blocks until answer i arrives; i must be below the number of keys given.
  lock.Wait(answers_->arrived, [&]() REQUIRES(answers_->mu) { return answers_->files[i].has_value(); });
  FetchedFile file = std::move(*answers_->files[i]);
  answers_->files[i].reset();
  return file;
}

void FetchListed(ConfigSource& source, const SimpleConfigFileList& listed,
                 std::function<void(std::shared_ptr<FetchedFiles>)> done) {
  struct Gathered {
    Mutex mu;
    std::shared_ptr<FetchedFiles> files GUARDED_BY(mu) = std::make_shared<FetchedFiles>();
    // One more than the fetches under way until every fetch has been started,
    // so that answers at hand at once do not end the gathering early.
    std::atomic<std::size_t> pending{1};
    std::function<void(std::shared_ptr<FetchedFiles>)> done;
    void Arrived() {
      // Only the call that brings pending to zero hands the map on: with two fetches pending goes
      // 1→2→3, the two answers and the final Arrived below bring it to 0 in whatever order they
      // come.
      if (--pending != 0) return;
      std::shared_ptr<FetchedFiles> all;
      {
        MutexLock lock(mu);
        // The map is moved out under the lock and `done` is called after it is released.
        all = std::move(files);
      }
      done(std::move(all));
    }
  };
  auto gathered = std::make_shared<Gathered>();
  gathered->done = std::move(done);
  for (const auto& entry : listed) {
    // Entries whose namespace, group or name fail IsContainedName start no fetch and add nothing
    // to pending.
    if (!model::IsContainedName(entry->Namespace) || !model::IsContainedName(entry->FileGroup) ||
        !model::IsContainedName(entry->FileName)) {
      continue;  // the pass skips it, and says why
    }
    ++gathered->pending;
    // The name is copied so the callback does not depend on the listed entry.
    const std::string name = entry->FileName;
    // Unsubscribed: a fresh pull of the current release (see SyncGroup).
    source.FetchConfigFileAsync({.Namespace = entry->Namespace,
                                 .FileGroup = entry->FileGroup,
                                 .FileName = entry->FileName,
                                 .Subscribe = false,
                                 .Mode = AgentMode},
                                [gathered, name](FetchedFile file) {
                                  {
                                    MutexLock lock(gathered->mu);
                                    // Keyed by file name alone, so a later answer for the same
                                    // name replaces an earlier one.
                                    gathered->files->insert_or_assign(name, std::move(file));
                                  }
                                  gathered->Arrived();
                                });
  }
  // Drops the starting extra count; with no fetch started, `done` runs here on the calling thread
  // with an empty map.
  gathered->Arrived();
}

std::shared_ptr<FetchedFiles> FetchListedAndWait(ConfigSource& source, const SimpleConfigFileList& listed) {
  struct Waited {
    Mutex mu;
    std::condition_variable arrived;
    std::shared_ptr<FetchedFiles> files GUARDED_BY(mu);
  };
  auto waited = std::make_shared<Waited>();
  // The callback shares `waited` with this frame, so it stays valid whether `done` runs before the
  // wait or on another thread.
  FetchListed(source, listed, [waited](std::shared_ptr<FetchedFiles> files) {
    MutexLock lock(waited->mu);
    waited->files = std::move(files);
    waited->arrived.notify_all();
  });
  MutexLock lock(waited->mu);
  // FetchListed always passes the map made non-null at its start, so this wait ends once `done`
  // has run.
  lock.Wait(waited->arrived, [&]() REQUIRES(waited->mu) { return waited->files != nullptr; });
  return waited->files;
}

}  // namespace corvane::agent::subscribe
