/*
 * Turns the graph library's untyped callbacks into integer operations and checks the results
 * against a plain list model. The graph gets the TestGraph itself as its client pointer, through
 * which the static callbacks reach the key mode, the hook answers, the offset and the span.
 * Integers become keys through K and come back through N. After the same edits on a TestGraph and
 * a LinkModel, Mismatch compares both directions, order included, while Events records what the
 * graph's port announces.
 */
#include "graphsupport.h"

#include <string.h>

#include <algorithm>

namespace {

TestGraph *Of(void *client) { return static_cast<TestGraph *>(client); }

uint32_t Hash(void *client, const void *key) {
  uint32_t n = (uint32_t)Of(client)->N(key);
  n ^= n >> 16;
  n *= 0x45d9f3bu;
  return n ^ (n >> 16);
}

// Answers 0 for equal keys, as memcmp does, and 1 otherwise; the 1 gives no ordering.
int32_t Compare(void *client, const void *key, const void *nodeKey) {
  return Of(client)->N(key) == Of(client)->N(nodeKey) ? 0 : 1;
}

int32_t Create(void *client, const void *) {
  Of(client)->hookCalls++;
  return Of(client)->createAnswer;
}

int32_t AddLinkHook(void *client, const void *, const void *) {
  Of(client)->hookCalls++;
  return Of(client)->addLinkAnswer;
}

int32_t DeleteLinkHook(void *client, const void *, const void *, void *arg) {
  Of(client)->hookCalls++;
  Of(client)->lastArg = arg;
  return Of(client)->deleteLinkAnswer;
}

uintptr_t SubgraphOf(void *client, const void *key, int32_t) {
  TestGraph *t = Of(client);
  int32_t n = t->N(key);
  // With the default offset and span, keys 1000 to 1999 answer 1, while 999 and 2000 answer 0.
  return n >= t->offset && n < t->offset + t->span ? 1 : 0;
}

// A key of the graph whose client is client, in scratch when keys are copied.
const void *Make(TestGraph *t, int32_t n, void *scratch) {
  if (!t->copied)
    return (const void *)(intptr_t)n;
  // Copying bytes asks nothing of scratch's alignment, but scratch needs room for four bytes.
  memcpy(scratch, &n, sizeof n);
  return scratch;
}

// Called with the subgraph's client: subgraph key -> parent key (the
// parent's offset is the subgraph's own, both graphs being alike).
const void *MapUp(void *client, uintptr_t, const void *key, void *scratch) {
  TestGraph *t = Of(client);
  int32_t n = t->N(key);
  if (n < 0 || n >= t->span)
    return nullptr;
  return Make(t, n + t->offset, scratch);
}

// Maps either way by range: with the defaults, 1005 becomes 5 and 5 becomes 1005. The parent range
// is tested first, so it wins where a changed offset and span make the two ranges overlap.
const void *MapAcross(void *client, uintptr_t, const void *key, void *scratch) {
  TestGraph *t = Of(client);
  int32_t n = t->N(key);
  if (n >= t->offset && n < t->offset + t->span)
    return Make(t, n - t->offset, scratch);
  if (n >= 0 && n < t->span)
    return Make(t, n + t->offset, scratch);
  return nullptr;
}

std::string Text(const std::vector<int32_t> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++)
    s += (i ? " " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

TestGraph::TestGraph(bool copiedKeys) : copied(copiedKeys) {
  def.keySize = copiedKeys ? sizeof(int32_t) : 0;
  def.hash = Hash;
  def.compare = Compare;
  def.mapUp = MapUp;
  def.mapAcross = MapAcross;
  g = HyGraphCreate(&def, this);
}

TestGraph::~TestGraph() { HyGraphDestroy(g); }

const void *TestGraph::K(int32_t n) {
  if (!copied)
    return (const void *)(intptr_t)n;
  // The ring of slots lets several keys be alive in one call, as Set needs for s and t. A pointer
  // from K keeps its number only until the 64th call after it.
  int32_t *slot = &slots_[next_++ % 64];
  *slot = n;
  return slot;
}

int32_t TestGraph::N(const void *key) const {
  if (!copied)
    return (int32_t)(intptr_t)key;
  int32_t n;
  memcpy(&n, key, sizeof n);
  return n;
}

// Edits in place the def whose address the constructor already handed to HyGraphCreate, so the
// hooks act only as far as the graph reads that same struct.
void TestGraph::EnableHooks() {
  def.create = Create;
  def.addLink = AddLinkHook;
  def.deleteLink = DeleteLinkHook;
}

void TestGraph::EnableSubgraphs() { def.subgraphOf = SubgraphOf; }

std::vector<int32_t> TestGraph::Fwd(int32_t key) {
  std::vector<int32_t> out;
  // One key serves the count and the whole loop: N takes no slot, so k is not overwritten
  // meanwhile.
  const void *k = K(key);
  int32_t n = HyGraphFwdCount(g, k);
  for (int32_t i = 0; i < n; i++)
    out.push_back(N(HyGraphFwdByIndex(g, k, i)));
  return out;
}

std::vector<int32_t> TestGraph::Rev(int32_t key) {
  std::vector<int32_t> out;
  const void *k = K(key);
  int32_t n = HyGraphRevCount(g, k);
  for (int32_t i = 0; i < n; i++)
    out.push_back(N(HyGraphRevByIndex(g, k, i)));
  return out;
}

Events::Events(TestGraph &graph) : graph_(graph) { PortAttach(HyGraphPort(graph.g), this, Listen); }

// Detaching goes through graph_.g with the key used to attach, so the TestGraph must outlive its
// Events.
Events::~Events() { PortDetach(HyGraphPort(graph_.g), this); }

void Events::Listen(void *key, void *, uint32_t event, uint64_t data) {
  Events *e = static_cast<Events *>(key);
  const HyGraphChange *c = (const HyGraphChange *)(uintptr_t)data;
  e->codes.push_back(event);
  // Event 2 on a link from 5 to 7 with paired 0 is recorded as "2 5 7 0"; paired is the fourth
  // field.
  e->lines.push_back(std::to_string(event) + " " + std::to_string(e->graph_.N(c->source)) + " " +
                     std::to_string(e->graph_.N(c->target)) + " " + std::to_string(c->paired));
}

namespace {
int32_t IndexIn(const std::vector<int32_t> &v, int32_t x) {
  auto it = std::find(v.begin(), v.end(), x);
  return it == v.end() ? -1 : (int32_t)(it - v.begin());
}
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// The target index counts in the list after the removal: moving 0 to 2 in [1 2 3 4] gives [2 3 1
// 4].
void MoveTo(std::vector<int32_t> &v, int32_t from, int32_t to) {
  int32_t x = v[from];
  v.erase(v.begin() + from);
  v.insert(v.begin() + to, x);
}
}  // namespace

char LinkModel::Add(int32_t s, int32_t t) {
  if (IndexIn(fwd[s], t) >= 0)
    return 0;
  fwd[s].push_back(t);
  rev[t].push_back(s);
  return 'a';
}

char LinkModel::Set(int32_t s, int32_t sp, int32_t t, int32_t tp) {
  std::vector<int32_t> &f = fwd[s], &r = rev[t];
  int32_t l = IndexIn(f, t), o = IndexIn(r, s);
  if (l >= 0 && o >= 0) {
    // For an existing link -1 keeps the place, and the last valid index is size - 1. In [4 7 9],
    // moving 7 to position 10 clamps to 2 and gives [4 9 7]. The answer is 0 only when neither end
    // moves.
    int32_t sTo = sp == -1 ? l : Clamp(sp, 0, (int32_t)f.size() - 1);
    int32_t tTo = tp == -1 ? o : Clamp(tp, 0, (int32_t)r.size() - 1);
    if (sTo == l && tTo == o)
      return 0;
    MoveTo(f, l, sTo);
    MoveTo(r, o, tTo);
    return 'm';
  }
  // For a new link -1 appends and size itself is a valid place, so the clamp reaches one further
  // than for a move. Other negative positions clamp to 0.
  int32_t sAt = sp == -1 ? (int32_t)f.size() : Clamp(sp, 0, (int32_t)f.size());
  int32_t tAt = tp == -1 ? (int32_t)r.size() : Clamp(tp, 0, (int32_t)r.size());
  f.insert(f.begin() + sAt, t);
  r.insert(r.begin() + tAt, s);
  return 'a';
}

char LinkModel::Del(int32_t s, int32_t t) {
  std::vector<int32_t> &f = fwd[s], &r = rev[t];
  int32_t l = IndexIn(f, t), o = IndexIn(r, s);
  if (l < 0 && o < 0)
    return 0;
  f.erase(f.begin() + l);
  r.erase(r.begin() + o);
  return 'd';
}

// A key with an empty list equals a missing key, because operator[] in Set and Del leaves empty
// lists behind even when nothing is linked.
bool LinkModel::operator==(const LinkModel &o) const {
  auto same = [](const std::map<int32_t, std::vector<int32_t>> &a, const std::map<int32_t, std::vector<int32_t>> &b) {
    for (const auto &kv : a) {
      auto it = b.find(kv.first);
      if (kv.second.empty() ? (it != b.end() && !it->second.empty()) : (it == b.end() || it->second != kv.second))
        return false;
    }
    for (const auto &kv : b)
      if (!kv.second.empty() && !a.count(kv.first))
        return false;
    return true;
  };
  return same(fwd, o.fwd) && same(rev, o.rev);
}

std::string Mismatch(TestGraph &graph, const LinkModel &model, int32_t lo, int32_t hi) {
  static const std::vector<int32_t> kNone;
  for (int32_t k = lo; k < hi; k++) {
    auto f = model.fwd.find(k), r = model.rev.find(k);
    const std::vector<int32_t> &wf = f == model.fwd.end() ? kNone : f->second;
    const std::vector<int32_t> &wr = r == model.rev.end() ? kNone : r->second;
    std::vector<int32_t> gf = graph.Fwd(k), gr = graph.Rev(k);
    if (gf != wf)
      return "forward of " + std::to_string(k) + ": " + Text(gf) + " want " + Text(wf);
    if (gr != wr)
      return "reverse of " + std::to_string(k) + ": " + Text(gr) + " want " + Text(wr);
  }
  return "";
}
