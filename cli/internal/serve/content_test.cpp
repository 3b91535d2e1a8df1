/*
 * Checks how content held on a requester's machine reaches an envelope, from the tunnel client up
 * through the fetchers and the cache to tier choice and curation. The client tests put FakeSender
 * in the relay's place: a fetch blocks in its own thread until the test, or a responder running
 * inside the send, delivers an answer with the same sequence number. Cache, caching and curation
 * tests need no tunnel and use a table of canned answers, while the tier tests only compute from
 * an envelope's size. The last test runs the whole chain over a bridge. Tests with threads wait
 * for the frames to be recorded before they answer, cancel or close.
 */
#include "serve/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "serve/internal/task_testing.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Records the frames a client sends; a test answers them itself, or the
// responder answers each as it is sent (DeliverResponse never blocks, so it
// may run inside the send).
class FakeSender final : public FrameSender {
 public:
  // The lock covers only the failure check and the recording. It is released before the responder
  // runs, so a responder may call back into this sender or answer the fetch at once without
  // deadlocking on mu. A failed send records no frame and calls no responder.
  base::Status SendTunnelFrame(const protocol::TunnelFrame& frame) override {
    {
      std::lock_guard lock(mu);
      if (fail) return base::Fail("ws: not connected");
      frames.push_back(frame);
    }
    cv.notify_all();
    if (responder) responder(frame);
    return {};
  }
  // The five second limit turns a frame that is never sent into a failed assertion instead of a
  // test that hangs. It asks for at least n frames, so extra ones do not matter.
  bool WaitFrames(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return frames.size() >= n; });
  }
  // Returns a copy taken under the lock, because a fetch in another thread may append and
  // reallocate the vector. An index past the end throws.
  protocol::TunnelFrame Frame(size_t i) {
    std::lock_guard lock(mu);
    return frames.at(i);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::TunnelFrame> frames;
  // Read under mu but set directly by the test, so change it only while no fetch is running. The
  // same holds for replacing the responder.
  bool fail = false;
  std::function<void(const protocol::TunnelFrame&)> responder;
};

// The reference is a fixed "r" whatever was asked for. Tests that fetch "ref-a" still succeed with
// it, which shows that the sequence number, and not content_ref, pairs an answer with its fetch.
protocol::ContentResponse Answer(std::string data, std::string tier = "full") {
  protocol::ContentResponse r;
  r.content_ref = "r";
  r.tier = tier;
  r.tier_actual = tier;
  r.data = std::move(data);
  return r;
}

struct ClientFixture : ::testing::Test {
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<WorkerTunnelClient> client =
      std::make_shared<WorkerTunnelClient>(sender, "bearer-1", "sess_1", "req_1");
};

// The second fetch starts only after the first frame has been seen, which ties sequence 1 to ref-a
// and 2 to ref-b. Without that wait the two threads could take their numbers in either order.
TEST_F(ClientFixture, SendsOneContentRequestPerFetchAndWakesTheRightWaiter) {
  base::Context ctx = base::Context::Background();
  base::Result<std::pair<std::string, std::string>> a, b;
  std::thread ta([&] { a = client->FetchContent(ctx, "ref-a", "full"); });
  ASSERT_TRUE(sender->WaitFrames(1));
  std::thread tb([&] { b = client->FetchContent(ctx, "ref-b", "summary"); });
  ASSERT_TRUE(sender->WaitFrames(2));

  const auto f1 = sender->Frame(0), f2 = sender->Frame(1);
  EXPECT_EQ(f1.protocol_version, 3);
  EXPECT_EQ(f1.frame_type, "content_request");
  EXPECT_EQ(f1.tunnel_id, "bearer-1");
  EXPECT_FALSE(f1.encrypted);
  EXPECT_EQ(f1.sequence, 1);
  EXPECT_EQ(f2.sequence, 2);
  // Compared as exact text, so the names and the order of the JSON fields are both pinned.
  EXPECT_EQ(f1.payload.text(),
            R"({"session_id":"sess_1","request_id":"req_1","content_ref":"ref-a","tier":"full"})");
  // Nothing has been answered yet, so both fetches still hold a slot. Slots have to be registered
  // before the frame goes out, since a responder may answer from inside the send.
  EXPECT_EQ(client->PendingCount(), 2u);

  // Answers in reverse order.
  client->DeliverResponse(2, Answer("bee", "summary"));
  // Asked for as full but served as extracted: the second half of the result must report the tier
  // in the answer, not the one in the request.
  client->DeliverResponse(1, Answer("ay", "extracted"));
  ta.join();
  tb.join();
  ASSERT_THAT(a, testutil::IsOk());
  ASSERT_THAT(b, testutil::IsOk());
  EXPECT_EQ(a->first, "ay");
  EXPECT_EQ(a->second, "extracted");
  EXPECT_EQ(b->first, "bee");
  EXPECT_EQ(client->PendingCount(), 0u);
  auto st = client->Stats();
  EXPECT_EQ(st.Count, 2);
  // Two bytes of "ay" plus three of "bee".
  EXPECT_EQ(st.Bytes, 5);
  EXPECT_EQ(client->Bearer(), "bearer-1");
}

// Goes through three ways a fetch can fail: refused before sending, rejected by the other side,
// and failing in the send itself. Each has its own message prefix, which tells a reader of the
// error how far the fetch got.
TEST_F(ClientFixture, FailuresOfOneFetch) {
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(client->FetchContent(ctx, "", "full").error().message(), "worker_tunnel: content_ref required");

  sender->responder = [this](const protocol::TunnelFrame& f) {
    protocol::ContentResponse r = Answer("");
    r.error = "tunnel_unauthorized";
    client->DeliverResponse(f.sequence, r);
  };
  EXPECT_EQ(client->FetchContent(ctx, "ref", "full").error().message(),
            "worker_tunnel: cli rejected: tunnel_unauthorized");
  // A rejected fetch was answered, yet it does not enter the statistics; they count successful
  // fetches.
  EXPECT_EQ(client->Stats().Count, 0);

  sender->responder = nullptr;
  sender->fail = true;
  EXPECT_EQ(client->FetchContent(ctx, "ref", "full").error().message(), "worker_tunnel: send: ws: not connected");
  EXPECT_EQ(client->PendingCount(), 0u);  // every way out removes the waiter
}

// If number 1 were handed out again, the late answer to the cancelled fetch could be taken for the
// answer to the next one and give it the wrong content.
TEST_F(ClientFixture, AGivenUpFetchDropsItsLateAnswerAndItsNumberIsNotReused) {
  base::Context ctx = base::Context::Background().WithCancel();
  base::Result<std::pair<std::string, std::string>> got;
  std::thread t([&] { got = client->FetchContent(ctx, "ref", "full"); });
  ASSERT_TRUE(sender->WaitFrames(1));
  ctx.Cancel();
  t.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(client->PendingCount(), 0u);
  client->DeliverResponse(1, Answer("late"));  // nobody waits: dropped
  client->DeliverResponse(99, Answer("stray"));

  sender->responder = [this](const protocol::TunnelFrame& f) { client->DeliverResponse(f.sequence, Answer("fresh")); };
  auto next = client->FetchContent(base::Context::Background(), "ref", "full");
  ASSERT_THAT(next, testutil::IsOk());
  EXPECT_EQ(next->first, "fresh");
  // The fetch after the cancelled one carries 2, though no other fetch was pending when it
  // started.
  EXPECT_EQ(sender->Frame(1).sequence, 2);
}

// No responder is set, so only the 30 ms deadline can end this wait. The error must keep its
// deadline code so that callers can tell it from a rejection.
TEST_F(ClientFixture, AFetchEndsAtItsDeadline) {
  auto got = client->FetchContent(base::Context::Background().WithTimeout(30ms), "ref", "full");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrorCode::kDeadlineExceeded)) << got.error().message();
}

TEST_F(ClientFixture, CloseReleasesEveryWaitingFetchAndRefusesLaterOnes) {
  base::Context ctx = base::Context::Background();
  std::vector<base::Result<std::pair<std::string, std::string>>> got(3);
  std::vector<std::thread> ts;
  // The result vector is sized beforehand and each thread writes only its own element, so no lock
  // is needed. The index is captured by value because the loop variable changes while the threads
  // start.
  for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { got[i] = client->FetchContent(ctx, "ref", "full"); });
  // Closing before all three frames are out could catch a fetch before it waits, and the test
  // would then no longer cover the release of waiting fetches.
  ASSERT_TRUE(sender->WaitFrames(3));
  client->Close();
  for (auto& t : ts) t.join();
  for (const auto& g : got) {
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), "worker_tunnel: client closed");
  }
  EXPECT_EQ(client->PendingCount(), 0u);
  client->DeliverResponse(1, Answer("after close"));  // dropped without harm
  client->Close();                                    // twice is fine
  EXPECT_EQ(client->FetchContent(ctx, "ref", "full").error().message(), "worker_tunnel: client closed");
  // Still three: the fetch made after Close is refused before any frame is sent. The other threads
  // are joined, so the vector can be read here without the lock.
  EXPECT_EQ(sender->frames.size(), 3u);
}

// The fetches run one after another with sequences 1, 2 and 3, so the answers take at least 10, 20
// and 30 ms. That gives a sum of at least 60 and a maximum of at least 30. Only lower bounds are
// checked, as a busy machine may take longer.
TEST_F(ClientFixture, StatsSumAndMaxTheWaits) {
  sender->responder = [this](const protocol::TunnelFrame& f) {
    // The detached thread holds its own shared pointer to the client, so the client stays alive
    // until DeliverResponse returns even if the test has ended by then.
    std::thread([c = client, seq = f.sequence] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * seq));
      c->DeliverResponse(seq, Answer("abcd"));
    }).detach();
  };
  for (int i = 0; i < 3; ++i) ASSERT_THAT(client->FetchContent(base::Context::Background(), "r", "full"), testutil::IsOk());
  auto st = client->Stats();
  EXPECT_EQ(st.Count, 3);
  EXPECT_EQ(st.Bytes, 12);
  EXPECT_GE(st.WaitSumMs, 60);
  EXPECT_GE(st.WaitMaxMs, 30);
  EXPECT_LE(st.WaitMaxMs, st.WaitSumMs);
}

TEST_F(ClientFixture, TheConnectionRoutesTunnelFramesAndDropsWhatNobodyWaitsFor) {
  WSConn conn;
  conn.RegisterTunnelClient(client);
  base::Result<std::pair<std::string, std::string>> got;
  std::thread t([&] { got = client->FetchContent(base::Context::Background(), "ref", "full"); });
  ASSERT_TRUE(sender->WaitFrames(1));
  auto msg = [](std::string frame) {
    return *WSInboundMsg::FromJSON(R"({"type":"tunnel_frame","tunnel_frame":)" + frame + "}");
  };
  const std::string payload = Answer("hello").ToJSON();
  // Each of the next three frames is wrong in one way: another bearer with the right sequence, the
  // right bearer with sequence 7, and a matching bearer and sequence with unusable data. None may
  // wake the fetch or end it with an error, so one waiter remains for the good frame.
  conn.handleMessage(msg(testutil::TunnelFrameJSON("content_response", "other-bearer", 1, payload)));
  conn.handleMessage(msg(testutil::TunnelFrameJSON("content_response", "bearer-1", 7, payload)));
  conn.handleMessage(msg(testutil::TunnelFrameJSON("content_response", "bearer-1", 1, R"({"data":"%%%"})")));
  EXPECT_EQ(client->PendingCount(), 1u);
  conn.handleMessage(msg(testutil::TunnelFrameJSON("content_response", "bearer-1", 1, payload)));
  t.join();
  ASSERT_THAT(got, testutil::IsOk());
  // The relay closing the bearer's tunnel closes the client.
  conn.handleMessage(msg(testutil::TunnelFrameJSON("close", "bearer-1", 0)));
  EXPECT_EQ(client->FetchContent(base::Context::Background(), "ref", "full").error().message(),
            "worker_tunnel: client closed");
}

TEST(SessionMemoriesTest, OnePerSessionForgottenAfterIdle) {
  WSConn conn;
  conn.Timings.SessionIdle = 40ms;
  // Keeping these pointers to the end matters for the last two checks: while the old objects live,
  // a new one cannot get the same address, so unequal pointers prove that new objects were made.
  auto cache = conn.contentCacheFor("sess_a");
  auto tiers = conn.servedTierMemoryFor("sess_a");
  ASSERT_TRUE(cache && tiers);
  EXPECT_EQ(conn.contentCacheFor("sess_a"), cache);
  EXPECT_EQ(conn.servedTierMemoryFor("sess_a"), tiers);
  EXPECT_NE(conn.contentCacheFor("sess_b"), cache);
  // An empty session id gets no memory at all, so unrelated tasks without a session cannot share
  // content. The caching fetcher accepts the null cache.
  EXPECT_EQ(conn.contentCacheFor(""), nullptr);
  EXPECT_EQ(conn.servedTierMemoryFor(""), nullptr);
  // 60 ms is longer than the 40 ms idle time set above, so the next lookup must find the session
  // expired.
  std::this_thread::sleep_for(60ms);
  EXPECT_NE(conn.contentCacheFor("sess_a"), cache);
  EXPECT_NE(conn.servedTierMemoryFor("sess_a"), tiers);
}

// ---- Cache and fetchers ----

TEST(ContentCacheTest, LeastRecentlyUsedOutKeyedByTheTierAskedFor) {
  ContentCache cache;
  // 128 entries fill the default capacity exactly, leaving ref0 the oldest.
  for (int i = 0; i < 128; ++i) cache.put("ref" + std::to_string(i), "full", "d" + std::to_string(i), "full");
  EXPECT_EQ(cache.Len(), 128u);
  ASSERT_TRUE(cache.get("ref0", "full"));  // now the most recent
  cache.put("ref128", "full", "x", "full");
  EXPECT_EQ(cache.Len(), 128u);
  EXPECT_TRUE(cache.get("ref0", "full"));
  // Reading ref0 moved it to the front, which left ref1 as the oldest when ref128 came in. In a
  // plain first-in, first-out cache ref0 would have gone instead.
  EXPECT_FALSE(cache.get("ref1", "full"));
  EXPECT_FALSE(cache.get("ref0", "summary"));
  // Storing under an existing key replaces the value and adds no entry. The key holds the tier
  // asked for, so content served as extracted is found again under full.
  cache.put("ref0", "full", "new", "extracted");
  auto hit = cache.get("ref0", "full");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, "new");
  EXPECT_EQ(hit->second, "extracted");
  EXPECT_EQ(cache.Len(), 128u);
}

// Answers each request from a table; counts what it was asked.
class TableFetcher final : public ContentFetcher {
 public:
  base::Result<std::pair<std::string, std::string>> Get(const base::Context&, std::string_view ref,
                                                        std::string_view tier) override {
    // GetMany below also goes through here, so this counts single and batched requests together,
    // while asked records the batches alone.
    ++gets;
    if (ref == "bad") return base::Fail("worker_tunnel: cli rejected: tunnel_unauthorized");
    return std::pair{std::string(ref) + "@" + std::string(tier), std::string(tier)};
  }
  std::vector<FetchResult> GetMany(const base::Context& ctx, const std::vector<FetchRequest>& reqs) override {
    asked.push_back(reqs);
    std::vector<FetchResult> out;
    for (const auto& r : reqs) {
      FetchResult res{.ContentRef = r.ContentRef, .Tier = r.Tier};
      auto got = Get(ctx, r.ContentRef, r.Tier);
      if (got) {
        res.Data = got->first;
        res.TierActual = got->second;
      } else {
        res.Err = got.error();
      }
      out.push_back(std::move(res));
      // Ends the batch after its first result, to imitate a fetcher that breaks the rule of one
      // result per request.
      if (short_answer && out.size() == 1) break;
    }
    return out;
  }
  int gets = 0;
  bool short_answer = false;
  std::vector<std::vector<FetchRequest>> asked;
};

TEST(CachingFetcherTest, AnswersFromTheCacheAndPassesTheMissesOnInOrder) {
  auto inner = std::make_shared<TableFetcher>();
  auto cache = std::make_shared<ContentCache>();
  cachingFetcher f(inner, cache);
  base::Context ctx = base::Context::Background();

  ASSERT_THAT(f.Get(ctx, "b", "full"), testutil::IsOk());
  ASSERT_THAT(f.Get(ctx, "b", "full"), testutil::IsOk());
  EXPECT_EQ(inner->gets, 1);
  ASSERT_THAT(f.Get(ctx, "b", "summary"), testutil::IsOk());  // another tier: fetched again
  EXPECT_EQ(inner->gets, 2);

  // Only a and bad are missing from the cache, so the inner fetcher sees two requests. Their
  // results must go back to positions 0 and 2, around the cached b at position 1.
  auto out = f.GetMany(ctx, {{"a", "full"}, {"b", "full"}, {"bad", "full"}});
  ASSERT_EQ(inner->asked.size(), 1u);
  ASSERT_EQ(inner->asked[0].size(), 2u);
  EXPECT_EQ(inner->asked[0][0].ContentRef, "a");
  EXPECT_EQ(inner->asked[0][1].ContentRef, "bad");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Data, "a@full");
  EXPECT_EQ(out[1].Data, "b@full");
  EXPECT_EQ(out[1].TierActual, "full");
  ASSERT_TRUE(out[2].Err);
  EXPECT_EQ(out[2].ContentRef, "bad");
  EXPECT_EQ(cache->Len(), 3u);  // b full, b summary, a; never the failure
  EXPECT_TRUE(f.GetMany(ctx, {}).empty());

  // An inner fetcher that answers short leaves errors, not empty content.
  inner->short_answer = true;
  // Both are misses and the inner fetcher returns only c. The gap for d must become an error that
  // still names d, or a caller would take the empty data for real content.
  auto holes = f.GetMany(ctx, {{"c", "full"}, {"d", "full"}});
  ASSERT_EQ(holes.size(), 2u);
  EXPECT_FALSE(holes[0].Err);
  ASSERT_TRUE(holes[1].Err);
  EXPECT_EQ(holes[1].ContentRef, "d");

  cachingFetcher nocache(inner, nullptr);
  ASSERT_THAT(nocache.Get(ctx, "z", "full"), testutil::IsOk());
}

TEST_F(ClientFixture, GetManyRunsBoundedInParallelKeepsOrderAndOneFailureStopsNothing) {
  std::mutex m;
  std::vector<protocol::TunnelFrame> waiting;
  size_t most = 0;
  sender->responder = [&](const protocol::TunnelFrame& f) {
    std::lock_guard lock(m);
    waiting.push_back(f);
    // Sampled at every send, when the sending fetch already has its slot, so the highest value
    // seen shows how many fetches overlapped.
    most = std::max(most, client->PendingCount());
  };
  std::atomic<bool> done{false};
  std::thread answer([&] {
    while (!done) {
      std::vector<protocol::TunnelFrame> batch;
      {
        std::lock_guard lock(m);
        batch.swap(waiting);
      }
      // Answering newest first means results come back out of request order, so the order check
      // below holds only if each result is stored by its request's position.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {  // out of order on purpose
        auto req = protocol::ContentRequest::FromJSON(it->payload.text());
        protocol::ContentResponse r = Answer(req->content_ref + "!");
        if (req->content_ref == "ref-7") r.error = "tunnel_unauthorized";
        client->DeliverResponse(it->sequence, r);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<FetchRequest> reqs;
  for (int i = 0; i < 40; ++i) reqs.push_back({"ref-" + std::to_string(i), "full"});
  tunnelFetcher f(client, 4);
  auto out = f.GetMany(base::Context::Background(), reqs);
  // Set only once GetMany has returned. Stopping the answering thread earlier would leave fetches
  // waiting under a context that has no deadline.
  done = true;
  answer.join();
  ASSERT_EQ(out.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(out[i].ContentRef, reqs[i].ContentRef);
    if (i == 7) {
      ASSERT_TRUE(out[i].Err);
      EXPECT_THAT(out[i].Err->message(), HasSubstr("tunnel_unauthorized"));
    } else {
      EXPECT_EQ(out[i].Data, reqs[i].ContentRef + "!");
    }
  }
  EXPECT_LE(most, 4u);
  EXPECT_TRUE(f.GetMany(base::Context::Background(), {}).empty());
}

// ---- Tiers ----

protocol::RequestEnvelope Envelope(size_t exchanges, size_t system_bytes = 0, size_t tools = 0) {
  // Each exchange holds one tool output whose text is empty and only referenced, so the exchanges
  // add nothing to the pressure estimate. The system prompt's size sets it instead, at four bytes
  // to a token: 24000 bytes make 6000 tokens.
  protocol::RequestEnvelope env;
  env.request_id = "req_t";
  env.system_prompt.sections.push_back({.content = std::string(system_bytes, 's')});
  for (size_t i = 0; i < tools; ++i) {
    protocol::ToolDefinition def;
    def.name = "t" + std::to_string(i);
    env.tools.catalogue.push_back(std::move(def));
  }
  for (size_t i = 0; i < exchanges; ++i) {
    protocol::Exchange ex;
    ex.messages.push_back({.role = "tool_output",
                           .content = {{.type = "text", .content_ref = "ref" + std::to_string(i)}},
                           .invocation_id = "toolu_" + std::to_string(i)});
    env.exchanges.push_back(std::move(ex));
  }
  return env;
}

TEST(PressureTest, EstimatesTokensAndTier) {
  struct Case {
    int64_t ctx;
    std::string tier;
    int64_t used;
  } cases[] = {{2000, "high", 2000}, {3000, "medium", 3000}, {1600, "critical", 1600}, {4000, "low", 4000},
               {0, "critical", 1}};
  // 4000 bytes of system prompt and ten tools at 200 bytes each give 6000 / 4 = 1500 tokens.
  // Against the sizes above the ratios are 0.75, 0.5, about 0.94 and 0.375. A size of 0 is raised
  // to 1, which avoids a division by zero and comes out as critical.
  auto env = Envelope(0, 4000, 10);
  for (const auto& c : cases) {
    auto p = EstimatePressure(c.ctx, env);
    EXPECT_EQ(p.EstimatedTokens, 1500) << c.ctx;
    EXPECT_EQ(p.Tier, c.tier) << c.ctx;
    EXPECT_EQ(p.ContextSize, c.used);
  }
  EXPECT_DOUBLE_EQ(EstimatePressure(2000, env).Ratio, 0.75);

  // Counted: text, thinking, composited, tool arguments; the active set
  // wins over the catalogue; references add nothing.
  protocol::RequestEnvelope e2;
  e2.tools.active_set = {"a"};
  e2.tools.catalogue.resize(5);
  protocol::Message m;
  m.content = {{.type = "text", .text = std::string(100, 'x')},
               {.type = "thinking", .text = std::string(40, 'x')},
               {.type = "composited", .text = std::string(20, 'x')},
               {.type = "tool_invocation", .arguments = base::json::Raw::Trusted(R"({"a":1})")},
               {.type = "image", .data = std::string(1000, 'x')},
               {.type = "text", .content_ref = "ref"}};
  e2.exchanges.push_back({.messages = {m}});
  // The arguments {"a":1} count as 7 bytes and the single active tool as 200, not the 1000 that
  // five catalogue entries would add. The image's 1000 bytes are left out. The sum of 367 divides
  // down to 91.
  EXPECT_EQ(EstimatePressure(100000, e2).EstimatedTokens, (100 + 40 + 20 + 7 + 200) / 4);
}

TEST(TierPolicyTest, PressureDecidesOlderExchangesAndTheLastTwoStayFull) {
  auto high = Envelope(10, 6000 * 4);  // 6000 tokens
  auto policy = FrozenTierPolicy(7000, nullptr, high);  // ratio 0.86: high
  for (int i = 0; i < 10; ++i) EXPECT_EQ(policy->TierFor(i, 10, "k"), i < 8 ? "summary" : "full") << i;

  // With 6000 tokens the ratios are 0.06, 0.6 and 1.0, that is low, medium and critical. An
  // unknown size of 0 means full here, although EstimatePressure by itself calls it critical.
  struct Case {
    int64_t ctx;
    std::string older;
  } cases[] = {{100000, "full"}, {10000, "extracted"}, {6000, "breadcrumb"}, {0, "full"}};
  for (const auto& c : cases) EXPECT_EQ(FrozenTierPolicy(c.ctx, nullptr, high)->TierFor(0, 10, "k"), c.older) << c.ctx;
  // With only two exchanges both count as recent, so even critical pressure leaves them full.
  EXPECT_EQ(FrozenTierPolicy(6000, nullptr, Envelope(2, 6000 * 4))->TierFor(0, 2, "k"), "full");
}

TEST(TierPolicyTest, FrozenPerSessionWithOneCutUnderCriticalPressure) {
  // One memory shared by many policies plays one session over several requests: each
  // FrozenTierPolicy below is a new request with its own context size, and only mem carries over.
  auto mem = NewServedTierMemory();
  testutil::LogCapture log;
  // A context size of 0 asks for full and remembers nothing.
  EXPECT_EQ(FrozenTierPolicy(0, mem, Envelope(10, 24000))->TierFor(0, 10, "k0"), "full");
  EXPECT_FALSE(mem->recall("k0"));

  // First served as summary: kept even when the pressure falls to low.
  EXPECT_EQ(FrozenTierPolicy(7000, mem, Envelope(10, 24000))->TierFor(0, 10, "k1"), "summary");
  EXPECT_EQ(FrozenTierPolicy(1000000, mem, Envelope(10, 24000))->TierFor(0, 10, "k1"), "summary");
  // Critical pressure would give a new key breadcrumb, but k1 was frozen at summary and stays
  // there. The single cut is for keys first served in full.
  EXPECT_EQ(FrozenTierPolicy(6000, mem, Envelope(10, 24000))->TierFor(0, 10, "k1"), "summary");

  // First served in full (a recent exchange), later older under critical
  // pressure: cut once to breadcrumb, then kept.
  EXPECT_EQ(FrozenTierPolicy(7000, mem, Envelope(10, 24000))->TierFor(9, 10, "k2"), "full");
  EXPECT_EQ(FrozenTierPolicy(7000, mem, Envelope(10, 24000))->TierFor(0, 10, "k2"), "full");  // high: no cut
  EXPECT_EQ(FrozenTierPolicy(6000, mem, Envelope(10, 24000))->TierFor(0, 10, "k2"), "breadcrumb");
  // Low pressure and a recent exchange would both call for full, yet the cut is not undone.
  EXPECT_EQ(FrozenTierPolicy(100000, mem, Envelope(10, 24000))->TierFor(9, 10, "k2"), "breadcrumb");
  // Exactly one line is expected: the cut of k2. Keeping a frozen tier, as k1 does under critical
  // pressure, logs nothing.
  EXPECT_THAT(log.LinesWith("[tier-freeze]"),
              ::testing::ElementsAre(HasSubstr("[tier-freeze] req_t: budget-forced one-way break for k2 "
                                               "(full→breadcrumb under critical pressure)")));

  // No key: the pressure alone, each time.
  auto p = FrozenTierPolicy(7000, mem, Envelope(10, 24000));
  // The envelope passed to this policy was a temporary and is already gone, so the policy must
  // have taken its pressure figures while it was being built.
  EXPECT_EQ(p->TierFor(0, 10, ""), "summary");
  EXPECT_EQ(FrozenTierPolicy(100000, mem, Envelope(10, 24000))->TierFor(0, 10, ""), "full");
}

TEST(CurationTest, FillsACopyWithTheFetchedContent) {
  auto env = Envelope(3);
  // Not fetched: an image with data, text outside a tool output, a text
  // that is already filled.
  env.exchanges[0].messages.push_back({.role = "user",
                                       .content = {{.type = "image", .content_ref = "img-has", .data = "AAA"},
                                                   {.type = "text", .content_ref = "user-ref"},
                                                   {.type = "document", .content_ref = "doc"}}});
  env.exchanges[1].messages[0].content.push_back({.type = "text", .text = "filled", .content_ref = "ref-filled"});
  // A snapshot as JSON, compared after the call to catch a change anywhere in the caller's
  // envelope.
  const auto before = env.ToJSON();
  TableFetcher f;
  auto out = ResolveToolOutputRefsWithPolicy(base::Context::Background(), &f, nullptr, env);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(env.ToJSON(), before);  // the caller's envelope is untouched
  ASSERT_EQ(f.asked.size(), 1u);
  std::vector<std::string> refs;
  for (const auto& r : f.asked[0]) refs.push_back(r.ContentRef + ":" + r.Tier);
  // One batch in document order, by exchange, then message, then part, which puts doc between ref0
  // and ref1. With no policy every tier is full.
  EXPECT_THAT(refs, ::testing::ElementsAre("ref0:full", "doc:full", "ref1:full", "ref2:full"));
  EXPECT_EQ(out->exchanges[0].messages[0].content[0].text, "ref0@full");
  // Fetched bytes go into data for a document, but into text for a tool output.
  EXPECT_EQ(out->exchanges[0].messages[1].content[2].data, "doc@full");
  EXPECT_EQ(out->exchanges[0].messages[1].content[1].text, "");
  EXPECT_EQ(out->exchanges[2].messages[0].content[0].text, "ref2@full");

  // No fetcher, or nothing to fetch: unchanged.
  EXPECT_EQ(ResolveToolOutputRefsWithPolicy(base::Context::Background(), nullptr, nullptr, env)->ToJSON(), before);
  auto none = Envelope(0);
  EXPECT_THAT(ResolveToolOutputRefsWithPolicy(base::Context::Background(), &f, nullptr, none), testutil::IsOk());
  // With nothing to fetch, the fetcher is not even called with an empty batch.
  EXPECT_EQ(f.asked.size(), 1u);
}

TEST(CurationTest, OneFailedFetchFailsTheWholeCuration) {
  auto env = Envelope(3);
  env.exchanges[1].messages[0].content[0].content_ref = "bad";
  TableFetcher f;
  auto out = ResolveToolOutputRefsWithPolicy(base::Context::Background(), &f, nullptr, env);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "curation: fetch failed for 1 content_ref(s): content_ref bad: worker_tunnel: cli rejected: "
            "tunnel_unauthorized");
  f.short_answer = true;
  // A fresh envelope without the bad reference, so the mismatch between one result and three
  // requests is the only thing that can fail.
  EXPECT_EQ(ResolveToolOutputRefsWithPolicy(base::Context::Background(), &f, nullptr, Envelope(3)).error().message(),
            "curation: fetcher returned 1 results for 3 requests");
}

// ---- Through a real tunnel ----

TEST(TunnelBridgeTest, FetchesThroughTheRequestersTunnelInParallelCachedAndWithOneFailure) {
  testing::TunnelBridge bridge;
  ASSERT_TRUE(bridge.ready());
  std::vector<std::string> outputs;
  for (int i = 0; i < 6; ++i) outputs.push_back("output number " + std::to_string(i) + std::string(100, 'x'));
  auto env = bridge.Offload(outputs);
  env.exchanges[3].messages[0].content[0].content_ref = "01ARZ3NDEKTSV4RRFFQ69G5FAV";  // not the session's
  auto client = bridge.NewClient();
  auto cache = std::make_shared<ContentCache>();
  cachingFetcher fetcher(std::make_shared<tunnelFetcher>(client), cache);

  auto failed = ResolveToolOutputRefsWithPolicy(base::Context::Background(), &fetcher, nullptr, env);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("curation: fetch failed for 1 content_ref(s): content_ref "
                                                  "01ARZ3NDEKTSV4RRFFQ69G5FAV: worker_tunnel: cli rejected: "
                                                  "tunnel_unauthorized"));
  EXPECT_EQ(bridge.sent.load(), 6);
  // The curation failed as a whole, but the five fetches that succeeded were cached on the way, so
  // a retry need not repeat them.
  EXPECT_EQ(cache->Len(), 5u);

  // Removing the rejected exchange moves the later ones down by one, which is why exchange 4 is
  // compared with outputs[5] below.
  env.exchanges.erase(env.exchanges.begin() + 3);
  auto filled = ResolveToolOutputRefsWithPolicy(base::Context::Background(), &fetcher, nullptr, env);
  ASSERT_THAT(filled, testutil::IsOk());
  EXPECT_EQ(bridge.sent.load(), 6);  // all five from the session's cache
  EXPECT_EQ(filled->exchanges[4].messages[0].content[0].text, outputs[5]);
  // Neither the rejected fetch nor the cache hits of the second curation are counted, only the
  // five answers that brought content.
  EXPECT_EQ(client->Stats().Count, 5);

  // At another tier the same content is fetched again.
  auto summaries = fetcher.GetMany(base::Context::Background(),
                                   {{env.exchanges[0].messages[0].content[0].content_ref, "summary"}});
  ASSERT_FALSE(summaries[0].Err) << summaries[0].Err->message();
  EXPECT_EQ(summaries[0].TierActual, "summary");
  EXPECT_EQ(bridge.sent.load(), 7);
}

}  // namespace
}  // namespace vornami::serve
