// Test support for the link graphs: integer keys (copied into the nodes or
// kept as pointer-sized words), a recorder of change events, a plain
// adjacency-list model with the same edit rules, and subgraph key mapping
// by offset.
#ifndef BREVIK_TESTS_GRAPHSUPPORT_H
#define BREVIK_TESTS_GRAPHSUPPORT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <brevik/hygraph.h>

// A graph over int32 keys.  Copied keys (keySize 4) are passed as pointers
// to int32; word keys (keySize 0) are the integer cast to a pointer.
// Subgraph keys map to parent keys by adding offset; the parent names
// subgraph 1 for keys in [offset, offset + span).
class TestGraph {
 public:
  explicit TestGraph(bool copiedKeys = true);
  ~TestGraph();
  TestGraph(const TestGraph &) = delete;
  TestGraph &operator=(const TestGraph &) = delete;

  HyGraph *g = nullptr;
  HyGraphDef def{};
  bool copied;

  // Key handling: a key argument for n, and the integer of a key result.
  const void *K(int32_t n);
  int32_t N(const void *key) const;

  // Hooks (off when not set).
  int32_t createAnswer = 0;     // create hook's answer
  int32_t addLinkAnswer = 0;    // add-link hook's answer
  int32_t deleteLinkAnswer = 0; // delete-link hook's answer
  int32_t hookCalls = 0;
  void *lastArg = nullptr;
  void EnableHooks();

  // Subgraphs: this graph as a parent of subgraphs whose keys are offset.
  int32_t offset = 1000, span = 1000;
  void EnableSubgraphs();

  // Reading through the graph.
  std::vector<int32_t> Fwd(int32_t key);
  std::vector<int32_t> Rev(int32_t key);

  // Edits.
  int32_t Add(int32_t s, int32_t t) { return HyGraphAddLink(g, K(s), K(t)); }
  int32_t Set(int32_t s, int32_t sp, int32_t t, int32_t tp) { return HyGraphSetLink(g, K(s), sp, K(t), tp); }
  int32_t Del(int32_t s, int32_t t, void *arg = nullptr) { return HyGraphDeleteLink(g, K(s), K(t), arg); }

 private:
  int32_t slots_[64];
  int next_ = 0;
};

// Records the events of a graph's port as "code source target".
class Events {
 public:
  explicit Events(TestGraph &graph);
  ~Events();
  std::vector<std::string> lines;
  std::vector<uint32_t> codes;
  void Clear() {
    lines.clear();
    codes.clear();
  }

 private:
  static void Listen(void *key, void *clientData, uint32_t event, uint64_t data);
  TestGraph &graph_;
};

// The adjacency-list model: ordered forward and reverse lists per key.
struct LinkModel {
  std::map<int32_t, std::vector<int32_t>> fwd, rev;
  // The edit rules of the graph; each returns what the edit changes:
  // 'a' added, 'm' moved, 'd' deleted, 0 nothing.
  char Add(int32_t s, int32_t t);
  char Set(int32_t s, int32_t sp, int32_t t, int32_t tp);
  char Del(int32_t s, int32_t t);
  bool operator==(const LinkModel &o) const;
};

// Compares every key in [lo, hi) of graph with the model; a failure message, or "".
std::string Mismatch(TestGraph &graph, const LinkModel &model, int32_t lo, int32_t hi);

#endif
