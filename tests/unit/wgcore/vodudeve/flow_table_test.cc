// The flow table against std::unordered_map as a model: random inserts,
// erases and sweeps over a key space small enough that runs of occupied
// slots collide, wrap around the end and are shifted back by erases.
#include "wgcore/vodudeve/flow_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace pellux::wgcore::vodudeve {
namespace {

flowKey keyOf(uint32_t i) {
  return {static_cast<uint8_t>(i % 2 == 0 ? 6 : 17), 0xac164701, 0xc6336400 + i / 500,
          static_cast<uint16_t>(40000 + i % 500), 443};
}

// Every flow the model holds is found with its value, and the table holds
// nothing else.
void expectSame(flowTable& t, const std::unordered_map<uint32_t, uint64_t>& model, uint32_t keys) {
  ASSERT_EQ(t.size(), model.size());
  for (uint32_t i = 0; i < keys; ++i) {
    flow* f = t.find(keyOf(i));
    auto m = model.find(i);
    ASSERT_EQ(f != nullptr, m != model.end()) << "key " << i;
    if (f != nullptr) {
      EXPECT_EQ(f->gen, m->second);
      EXPECT_TRUE(f->is(keyOf(i)));
    }
  }
  size_t seen = 0;
  t.forEach([&](const flow&) { ++seen; });
  EXPECT_EQ(seen, model.size());
}

TEST(FlowTable, MatchesAMapUnderRandomInsertsErasesAndSweeps) {
  // Small key spaces keep the table small and crowded (up to 7/8 full just
  // before each growth); the large one crosses several growths.
  for (uint32_t keys : {7u, 60u, 3000u}) {
    SCOPED_TRACE(keys);
    flowTable t(keys);  // bounded by the key space: the last growth stops there
    std::unordered_map<uint32_t, uint64_t> model;
    std::mt19937 rng(keys);
    uint64_t nextGen = 1;
    for (int op = 0; op < 40000; ++op) {
      uint32_t i = rng() % keys;
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {  // insert when absent
          if (model.count(i) == 0) {
            flow f = flow::keyed(keyOf(i));
            f.gen = nextGen;
            f.abort = std::make_unique<Abort>([] {});
            EXPECT_EQ(t.insert(std::move(f)).gen, nextGen);
            model[i] = nextGen++;
          }
          break;
        }
        case 4:
        case 5:
        case 6:  // erase, present or not
          EXPECT_EQ(t.erase(keyOf(i)), model.erase(i) == 1);
          break;
        default: {  // a sweep that erases some, changes the others, visits each once
          uint32_t mod = 2 + rng() % 5;
          std::unordered_map<uint32_t, int> visits;
          size_t erased = t.eraseIf([&](flow& f) {
            uint32_t k = (f.dst - 0xc6336400) * 500 + (f.sport - 40000);
            ++visits[k];
            if (f.gen % mod == 0) return true;
            f.gen += 1000000;
            return false;
          });
          size_t want = 0;
          for (auto it = model.begin(); it != model.end();) {
            EXPECT_EQ(visits[it->first], 1) << "key " << it->first;
            if (it->second % mod == 0) {
              it = model.erase(it);
              ++want;
            } else {
              it->second += 1000000;
              ++it;
            }
          }
          EXPECT_EQ(visits.size(), model.size() + want);
          EXPECT_EQ(erased, want);
          break;
        }
      }
      if (op % 997 == 0) expectSame(t, model, keys);
      if (::testing::Test::HasFailure()) return;
    }
    expectSame(t, model, keys);
    EXPECT_LE(t.size() * 8, t.capacity() * 7);
    EXPECT_LE(t.capacity(), std::max<size_t>(16, keys + keys / 7 + 1));
  }
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
