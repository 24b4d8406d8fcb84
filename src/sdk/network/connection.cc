/*
 * Implements the client address store and the reference counting that decides when a Connection
 * closes. Acquire raises ref_ unless the connection is marked. Release lowers it and then either
 * closes a marked, unused connection or marks a short one. LazyClose marks the connection and
 * closes it when forced or unused. CloseConnection does the close at most once under mutex_, which
 * Acquire also holds while it rechecks the mark.
 */
#include "sdk/network/connection.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

#include <fmt/format.h>

#include "corvane/log.h"
#include "sdk/network/request_id.h"

namespace corvane {

ConnectionKind ConnectionKindOf(std::string_view cluster_type) {
  const auto it = DefaultServerServiceToConnectionControl.find(cluster_type);
  // Cluster types missing from the table come out as short.
  return it == DefaultServerServiceToConnectionControl.end() ? ConnectionShort : it->second;
}

std::string ClientInfo::GetIPString() const {
  MutexLock lock(mu_);
  return ip_;
}

std::string ClientInfo::GetHashKey() const {
  {
    MutexLock lock(mu_);
    if (!hash_key_.empty()) return hash_key_;
  }
  // Nothing is stored, so every call returns a different value.
  return RandomSixBytesFromUUID();
}

bool ClientInfo::HasIP() const {
  MutexLock lock(mu_);
  return !ip_.empty();
}

void ClientInfo::SetIP(std::string ip) {
  MutexLock lock(mu_);
  ip_ = std::move(ip);
}

void ClientInfo::SetHashKey(std::string hash_key) {
  MutexLock lock(mu_);
  hash_key_ = std::move(hash_key);
}

std::string ConnID::String() const { return fmt::format("{{ID: {}, Address: {}}}", ID, Address); }

Connection::Connection(ConnID id, std::unique_ptr<ClosableConn> conn)
    : id_(std::move(id)), conn_(std::move(conn)), kind_(ConnectionKindOf(id_.Service.ClusterType)) {}

bool Connection::Acquire(std::string_view op_key) {
  (void)op_key;
  // The unlocked check is a fast path. The locked recheck matters because CloseConnection holds
  // mutex_ while it reads ref_. A caller that passes here has raised ref_ before any close can
  // read it, so a close that is not forced will leave the connection open.
  if (lazy_destroy_.load()) return false;
  MutexLock lock(mutex_);
  if (lazy_destroy_.load()) return false;
  const std::int32_t ref = ref_.fetch_add(1) + 1;
  log::Network()->Tracef("connection {}: acquired, curRef is {}", String(), ref);
  return true;
}

void Connection::Release(std::string_view op_key) {
  const std::int32_t ref = ref_.fetch_sub(1) - 1;
  log::Network()->Tracef("connection {}: pending to release for op {}, curRef is {}", String(), op_key, ref);
  // Example: a short connection with two users. The first release leaves ref 1 and marks the
  // connection without closing it. The last release sees 0 with the mark set and closes it. With a
  // single user, LazyClose sees 0 and closes at once.
  if (ref <= 0 && lazy_destroy_.load()) {
    CloseConnection(false);
    return;
  }
  if (kind_ == ConnectionShort && !lazy_destroy_.load()) LazyClose(false);
}

void Connection::LazyClose(bool force) {
  lazy_destroy_.store(true);
  const std::int32_t ref = ref_.load();
  log::Network()->Tracef("connection {}: lazyClose, curRef is {}", String(), ref);
  if (force || ref <= 0) CloseConnection(force);
}

void Connection::CloseConnection(bool force) {
  MutexLock lock(mutex_);
  const std::int32_t ref = ref_.load();
  // closed_ lets only one close happen when the last Release and a LazyClose both get here.
  if ((force || ref <= 0) && !closed_.load()) {
    closed_.store(true);
    if (conn_) conn_->Close();
    log::Network()->Infof("connection {}: close, curRef is {}", String(), ref);
  }
}

}  // namespace corvane
