// How much memory the running compressions may use together, and how much one will use.
//
// Every running compression holds a share of the budget, its estimated need, from before its
// decodes and tools start until it ends. One that does not fit beside the running ones waits, in
// the order they came, until enough has been given back; one whose need alone exceeds the budget
// is refused at once, since no amount of waiting makes it fit.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/error.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::task {

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limitBytes);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share of the budget, given back when it is destroyed. A default-made one holds nothing.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Share& operator=(Share&& o) noexcept;
    ~Share() { release(); }
    int64_t Bytes() const { return budget_ != nullptr ? bytes_ : 0; }

   private:
    friend class MemoryBudget;
    Share(MemoryBudget* b, int64_t bytes) : budget_(b), bytes_(bytes) {}
    void release();
    MemoryBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Waits until `need` bytes fit beside the shares held, behind every earlier caller still
  // waiting, and returns the share. An error at once when need alone exceeds the budget ("the
  // image needs about N MB of memory, more than the M MB that compressions may use"), and when
  // stop is requested while waiting ("stopped").
  [[nodiscard]] Result<Share> Admit(int64_t need, std::stop_token stop);

  // A new limit, for the waiting callers too. Values below 1 MiB count as 1 MiB.
  void SetLimit(int64_t limitBytes);
  int64_t Limit() const;
  int64_t InUse() const;
  // How many callers are waiting in Admit.
  int Waiting() const;

 private:
  void giveBack(int64_t bytes);
  // Moves the turn past callers that gave up. Called with mu_ held.
  void skipAbandoned();

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  int64_t limit_;
  int64_t inUse_ = 0;
  uint64_t nextTicket_ = 0;   // the turn of the next caller
  uint64_t servedTicket_ = 0; // the turn being served: only its caller may take a share
  int waiting_ = 0;
  std::vector<uint64_t> abandoned_;  // turns of callers that stopped waiting before theirs came
};

// Half of the machine's memory (or of the control group's limit, when lower), at least 1 GiB.
int64_t DefaultMemoryBudget();

// What the compression of the picture at `path` with these options will need at most, from its
// header: the decoded copies the back-end makes (the picture, an RGB copy, the PNG for a tool, the
// pictures and planes of a score) and the tool's own memory for the output format, measured per
// pixel on 12-MP pictures, a progressive JPEG's coefficient buffer, plus a fixed part. A file whose header cannot be read gets the fixed
// part only: its tool refuses it early.
int64_t EstimateRunMemory(const std::string& path, const ::CompressOptions* options);

}  // namespace quorv::task
