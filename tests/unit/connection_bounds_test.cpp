// The server's bounds on what connections hold: the floor under a body's
// pace, the choice of the connection that makes room for a new one, and the
// turns that bound how many forms are read at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "case_names.h"
#include "common/errors.h"
#include "connector/connection_registry.h"
#include "connector/multipart.h"
#include "loopback_sockets.h"

namespace gadri::connector {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWindowBytes = kMinBodyBytesPerWindow;

TEST(BodyPace, AWindowMustBringTheFloorsBytesBeforeItEnds) {
    struct Case {
        std::int64_t at;       // ms after the body's first read
        std::uint64_t bytes;   // brought in the window so far
        bool keeps_up;         // keep_up(at)
        std::int64_t to_short; // ms_to_shortfall(at), before keep_up
    };
    const Case cases[] = {
        {0, 0, true, kBodyWindowMs},
        {kBodyWindowMs - 1, 0, true, 1},
        {kBodyWindowMs - 1, kWindowBytes - 1, true, 1},
        {kBodyWindowMs, kWindowBytes - 1, false, 0},
        {kBodyWindowMs, 0, false, 0},
        {kBodyWindowMs, kWindowBytes, true, -1},
        {10 * kBodyWindowMs, kWindowBytes, true, -1},
        {1000, kWindowBytes, true, -1},
    };
    for (const Case& c : cases) {
        BodyPace pace;
        pace.start(5000);
        pace.add(c.bytes);
        EXPECT_EQ(pace.ms_to_shortfall(5000 + c.at), c.to_short) << c.at << " " << c.bytes;
        EXPECT_EQ(pace.keep_up(5000 + c.at), c.keeps_up) << c.at << " " << c.bytes;
    }
}

TEST(BodyPace, AWindowThatEndsOpensTheNextWithNothingBrought) {
    BodyPace pace;
    pace.start(0);
    pace.add(kWindowBytes);
    ASSERT_TRUE(pace.keep_up(kBodyWindowMs + 7));
    // The next window counts from where the last one was closed, and what
    // the last one brought does not carry over.
    EXPECT_EQ(pace.ms_to_shortfall(kBodyWindowMs + 7), kBodyWindowMs);
    EXPECT_TRUE(pace.keep_up(2 * kBodyWindowMs + 6));
    EXPECT_FALSE(pace.keep_up(2 * kBodyWindowMs + 7));
}

TEST(BodyPace, LagsBehindTheFloorOnlyAfterTheGrace) {
    const std::uint64_t per_second = kMinBodyBytesPerSecond;
    struct Case {
        std::int64_t at;
        std::uint64_t bytes;
        std::uint64_t lag;
    };
    const Case cases[] = {
        {kBodyLagGraceMs - 1, 0, 0},
        {kBodyLagGraceMs, 0, per_second * kBodyLagGraceMs / 1000},
        {2000, 0, 2 * per_second},
        {2000, per_second, per_second},
        {2000, 2 * per_second, 0},
        {2000, 100 * per_second, 0},
        {10000, 1, 10 * per_second - 1},
    };
    for (const Case& c : cases) {
        BodyPace pace;
        pace.start(100);
        pace.add(c.bytes);
        EXPECT_EQ(pace.lag(100 + c.at), c.lag) << c.at << " " << c.bytes;
    }
}

// ------------------------------------------------------------ making room

struct SlotSetup {
    int state;
    std::int64_t age_ms;        // how long it has been in that state
    std::uint64_t body_bytes;   // for a body: brought in its window
};

struct RoomCase {
    std::string what;
    std::vector<SlotSetup> slots;  // the registry is full with these
    int closed;                   // which one makes room; -1: the new one is refused
};

class MakingRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(MakingRoom, ClosesTheConnectionThatHoldsLeast) {
    const RoomCase& c = GetParam();
    const std::int64_t now = now_ms();
    std::vector<std::unique_ptr<ConnectionSlot>> slots;
    ConnectionRegistry registry(c.slots.size());
    for (const SlotSetup& setup : c.slots) {
        auto slot = std::make_unique<ConnectionSlot>();
        slot->state = setup.state;
        slot->since = now - setup.age_ms;
        slot->pace.start(now - setup.age_ms);
        slot->pace.add(setup.body_bytes);
        ASSERT_TRUE(registry.admit(slot.get()));
        slots.push_back(std::move(slot));
    }
    ConnectionSlot fresh;
    EXPECT_EQ(registry.admit(&fresh), c.closed >= 0);
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i]->state.load() == kEvicted, static_cast<int>(i) == c.closed) << i;
    if (c.closed >= 0) registry.remove(&fresh);
}

constexpr std::uint64_t kBehind = 0;                            // nothing brought yet
constexpr std::uint64_t kAhead = 100 * kMinBodyBytesPerSecond;  // far ahead of the floor

INSTANTIATE_TEST_SUITE_P(
    Cases, MakingRoom,
    ::testing::Values(
        RoomCase{"idle before anything else, however young",
                 {{kHead, 9000, 0}, {kIdle, 100, 0}, {kQueued, 9000, 0}, {kBody, 9000, kBehind},
                  {kIdle, 50, 0}},
                 1},
        RoomCase{"then the head that has waited longest",
                 {{kQueued, 9000, 0}, {kHead, 200, 0}, {kHead, 700, 0}, {kBody, 9000, kBehind},
                  {kBusy, 9000, 0}},
                 2},
        RoomCase{"then the form that has waited longest for its turn",
                 {{kBody, 9000, kBehind}, {kQueued, 300, 0}, {kQueued, 800, 0}, {kBusy, 9000, 0}},
                 2},
        RoomCase{"then the body furthest behind the floor",
                 {{kBody, 5000, kBehind}, {kBody, 9000, 8 * kMinBodyBytesPerSecond},
                  {kBody, 2000, kBehind}, {kBody, 9000, kAhead}, {kBusy, 9000, 0}},
                 0},
        RoomCase{"never a body that keeps up, nor one within its grace",
                 {{kBody, 9000, kAhead}, {kBody, kBodyLagGraceMs / 2, kBehind}, {kBusy, 9000, 0}},
                 -1},
        RoomCase{"a new connection silent past its grace counts as idle",
                 {{kHead, 9000, 0}, {kFresh, kFreshGraceMs, 0}, {kIdle, 10, 0}}, 1},
        RoomCase{"a new connection within its grace only when nothing else can go",
                 {{kFresh, kFreshGraceMs / 2, 0}, {kBody, 9000, kAhead}, {kHead, 10, 0},
                  {kFresh, kFreshGraceMs / 4, 0}},
                 2},
        RoomCase{"then the oldest new connection",
                 {{kFresh, kFreshGraceMs / 4, 0}, {kBody, 9000, kAhead}, {kFresh, kFreshGraceMs / 2, 0},
                  {kBusy, 9000, 0}},
                 2},
        RoomCase{"never a handler at work", {{kBusy, 9000, 0}, {kBusy, 100, 0}}, -1}),
    NamedBy<&RoomCase::what>{});

TEST(MakingRoom, SparesAnIdleOrNewConnectionOnWhichARequestArrives) {
    for (int state : {kIdle, kFresh}) {
        test_sockets::Pair arriving, silent;
        ASSERT_TRUE(test_sockets::make_pair(arriving));
        ASSERT_TRUE(test_sockets::make_pair(silent));
        ASSERT_TRUE(test_sockets::send_text(arriving.client.get(), "GET"));
        // The bytes are on their way through loopback: wait until they are there.
        for (int i = 0; i < 200 && !gadri::connector::sockets::bytes_waiting(arriving.accepted.get()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::int64_t now = now_ms();
        ConnectionSlot older, younger, fresh;
        older.fd = arriving.accepted.get();
        younger.fd = silent.accepted.get();
        for (ConnectionSlot* s : {&older, &younger}) s->state = state;
        older.since = now - 5000;
        younger.since = now - 1000;
        ConnectionRegistry registry(2);
        ASSERT_TRUE(registry.admit(&older));
        ASSERT_TRUE(registry.admit(&younger));
        EXPECT_TRUE(registry.admit(&fresh));
        EXPECT_EQ(older.state.load(), state) << state;
        EXPECT_EQ(younger.state.load(), kEvicted) << state;
    }
}

// ------------------------------------------------------------------- turns

// A body whose reader is told to wait, and which can be dropped meanwhile.
class WaitingSource : public ByteSource {
  public:
    size_t read_some(char*, size_t) override { return 0; }
    bool waiting(bool on) override {
        calls.push_back(on);
        return on || !shed;
    }
    bool dropped() override { return gone.load(); }

    std::vector<bool> calls;
    std::atomic<bool> gone{false};
    bool shed = false;  // closed to make room just as the turn came
};

TEST(FormTurns, TakesAFreeTurnAtOnceWithoutWaiting) {
    FormTurns turns(2);
    WaitingSource a, b;
    auto ta = turns.take(a, 0ms);
    auto tb = turns.take(b, 0ms);
    EXPECT_TRUE(a.calls.empty());
    EXPECT_TRUE(b.calls.empty());
}

TEST(FormTurns, RefusesWith503WhenNoTurnComesInTime) {
    FormTurns turns(1);
    WaitingSource holder, late;
    auto held = turns.take(holder, 0ms);
    try {
        turns.take(late, 100ms);
        FAIL() << "a turn was given while the only one was held";
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.http_status(), 503);
        EXPECT_EQ(e.interface(), "POST /drafts");
        EXPECT_STREQ(e.what(), "连接器正忙：同时读取的表单过多，请稍后再试");
    }
    EXPECT_EQ(late.calls, (std::vector<bool>{true, false}));
}

TEST(FormTurns, AWaitingFormGetsTheTurnThatIsGivenBack) {
    FormTurns turns(1);
    WaitingSource holder, late;
    auto held = std::make_unique<FormTurns::Turn>(turns.take(holder, 0ms));
    auto waiter = std::async(std::launch::async, [&] { return turns.take(late, 10s); });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto turn = waiter.get();
    EXPECT_EQ(late.calls, (std::vector<bool>{true, false}));
}

TEST(FormTurns, AFormDroppedWhileItWaitsGivesUp) {
    FormTurns turns(1);
    WaitingSource holder, late;
    auto held = turns.take(holder, 0ms);
    auto waiter = std::async(std::launch::async, [&] { (void)turns.take(late, 60s); });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    late.gone = true;
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    try {
        waiter.get();
        FAIL() << "a dropped form took a turn";
    } catch (const ConnectorError&) {
        FAIL() << "a dropped form was refused as if it had waited in vain";
    } catch (const std::runtime_error&) {
    }
}

TEST(FormTurns, ATurnThatComesTooLateForItsFormGoesToTheNext) {
    FormTurns turns(1);
    WaitingSource holder, shed, next;
    shed.shed = true;
    auto held = std::make_unique<FormTurns::Turn>(turns.take(holder, 0ms));
    auto waiter = std::async(std::launch::async, [&] { (void)turns.take(shed, 10s); });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    held.reset();
    EXPECT_THROW(waiter.get(), std::runtime_error);
    auto turn = turns.take(next, 0ms);  // a turn lost here would refuse it
    EXPECT_TRUE(next.calls.empty());
}

}  // namespace
}  // namespace gadri::connector
