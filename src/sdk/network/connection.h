// Connections to server clusters as the connection manager hands them out.
//
// A Connection wraps the protocol connection a ConnCreator made and counts its
// users. It is never closed under a user: marking it ("lazy destroy") stops new
// users from acquiring it, and the last release closes it. Callers release
// every connection they got:
//
//   auto conn = manager.GetConnection("GetConfigFile", ClusterTypeConfig);
//   if (!conn.ok()) return ...;
//   auto* grpc = dynamic_cast<MyGrpcConn*>((*conn)->Conn());
//   ...
//   (*conn)->Release("GetConfigFile");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/server_services.h"
#include "corvane/config/setting_value.h"
#include "sdk/model/instance_lookup.h"

namespace corvane {

// Long connections stay open until they are switched or the manager ends;
// short ones close as soon as their users are done.
enum ConnectionKind : int {
  ConnectionShort = 0,
  ConnectionLong = 1,
};

// Cluster types missing from the table ("builtin") count as short.
inline const std::map<std::string, ConnectionKind, std::less<>> DefaultServerServiceToConnectionControl = {
    {"discover", ConnectionLong},
    {"config", ConnectionShort},
    {"healthCheck", ConnectionShort},
    {"monitor", ConnectionShort},
};

ConnectionKind ConnectionKindOf(std::string_view cluster_type);

// The client's address as the servers see it, learned on the first connection.
class ClientInfo {
 public:
  // The stored IP, or empty while unknown.
  std::string GetIPString() const;
  // The stored hash key; while none is stored, six fresh random bytes on every
  // call, so that unknown clients still spread over the servers.
  std::string GetHashKey() const;
  bool HasIP() const;

  void SetIP(std::string ip);
  void SetHashKey(std::string hash_key);

 private:
  mutable Mutex mu_;
  std::string ip_ GUARDED_BY(mu_);
  std::string hash_key_ GUARDED_BY(mu_);
};

// The protocol connection; how it is closed is the creator's business.
class ClosableConn {
 public:
  virtual ~ClosableConn() = default;
  virtual void Close() = 0;
};

// Makes protocol connections for a manager; installed by a connector.
class ConnCreator {
 public:
  virtual ~ConnCreator() = default;
  // Dials `address` within `timeout`; may fill `client_info` while its IP is unknown.
  virtual Result<std::unique_ptr<ClosableConn>> CreateConnection(const std::string& address, Duration timeout,
                                                                 ClientInfo& client_info) = 0;
  virtual std::string Name() const = 0;
};

struct ConnID {
  std::uint32_t ID = 0;  // random; tells apart connections to the same address
  ClusterService Service;
  std::string Address;
  std::optional<ServerInstance> Instance;  // set when the address came from discovery

  // "{ID: <id>, Address: <address>}".
  std::string String() const;
};

class Connection {
 public:
  Connection(ConnID id, std::unique_ptr<ClosableConn> conn);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnID& GetConnID() const { return id_; }
  ClosableConn* Conn() const { return conn_.get(); }

  // Ends one use. A short connection is marked at its first release and closes
  // with its last one; a marked connection closes when its last user is gone.
  void Release(std::string_view op_key);

  bool IsLazyDestroy() const { return lazy_destroy_.load(); }
  bool IsClosed() const { return closed_.load(); }
  std::int32_t Ref() const { return ref_.load(); }
  std::string String() const { return id_.String(); }

 private:
  friend class ConnectionManagerImpl;

  // False when the connection was marked for closing; the caller then asks again.
  bool Acquire(std::string_view op_key);
  // Marks the connection; closes it now when forced or unused.
  void LazyClose(bool force);
  void CloseConnection(bool force);

  const ConnID id_;
  const std::unique_ptr<ClosableConn> conn_;
  const ConnectionKind kind_;
  std::atomic<std::int32_t> ref_{0};
  std::atomic<bool> lazy_destroy_{false};
  std::atomic<bool> closed_{false};
  // Acquiring and closing take it, so that a connection is never handed out after it was closed.
  Mutex mutex_;
};

}  // namespace corvane
