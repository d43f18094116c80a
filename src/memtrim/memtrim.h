// Gives freed memory back to the operating system a short while after large pieces of work,
// never while such work still runs. Every function is safe from any thread, and in a child of
// fork (which asks its own trimmer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace memtrim {

// Asks for a trim in 2 s; calls within 2 s of each other lead to one trim 2 s after the last.
void Soon();
// Asks for a trim as soon as the trimmer's thread can make one (unless a hold is out): for large
// pieces of work that end one after another on many threads, whose freed memory one allocator
// heap keeps where another heap's next piece cannot reuse it. Calls while a trim runs lead to
// one more after it; a Soon meanwhile does not put it off.
void Prompt();
// Trims at once, in the caller's thread, unless a hold is out (its release asks for one soon):
// for the end of work that freed much and after which the process is read at once (start-up).
void Now();
// Blocks trimming until the returned release function is called; only its first call counts
// (and asks for a trim soon).
std::function<void()> Hold();

// The allocator heaps the engine keeps for all its threads. With one heap per thread (the
// allocator's default, up to eight per core) the memory that request and pool threads free
// stays spread over dozens of heaps whose pages a trim can rarely give back: an engine grew by
// hundreds of MB with every version of a station imported and opened. With four, the fifteen
// threads that compile an import's IEDs queue for the heaps' locks: the import took 60 % more
// processor time than with one heap per thread. Eight keep twenty import-and-open cycles of a
// 60-IED station within 200 MB of the first and the import at its processor time without a
// limit.
inline constexpr int kArenas = 8;
// Sets kArenas; called once at the start of the program, before any thread starts.
void LimitArenas();

// One trim timer with its own delay and release operation; the functions above use one with
// 2 s and platform::ReturnFreedMemory for the whole process.
class Trimmer {
 public:
  Trimmer(std::chrono::milliseconds delay, std::function<void()> release);
  // Ends the timer thread; a pending trim is dropped.
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  void Soon();
  void Prompt();
  void Now();
  std::function<void()> Hold();

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds delay_;
  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool prompt_ = false;  // the pending trim was asked for at once
  std::chrono::steady_clock::time_point deadline_;
  int holds_ = 0;
  std::jthread timer_;  // started by the first Soon
};

}  // namespace memtrim
