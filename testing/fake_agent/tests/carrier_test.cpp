// The agent's signs of life per path and its choice of carrier, driven with
// hand-given times.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "carrier.h"
#include "path_life.h"

namespace fake_agent {
namespace {

TEST(PathLife, OnlyEchoesOfOurOwnStampsAreSignsOfLife) {
  struct Case {
    const char* name;
    std::function<bool(PathLife&)> echo;  // true: the call reported a sign of life
    bool life;
  };
  // Before each case: pings stamped 100..108 (nine: the first is forgotten)
  // and pongs stamped 500 and 501 went out.
  const std::vector<Case> cases = {
      {"pong echoing a recent ping", [](PathLife& l) { return l.onPong(105, 1000); }, true},
      {"pong echoing the newest ping", [](PathLife& l) { return l.onPong(108, 1000); }, true},
      {"pong echoing a ping pushed out by eight newer ones", [](PathLife& l) { return l.onPong(100, 1000); }, false},
      {"pong echoing nothing sent", [](PathLife& l) { return l.onPong(999, 1000); }, false},
      {"pong echoing one of our pongs", [](PathLife& l) { return l.onPong(500, 1000); }, false},
      {"acknowledgement echoing our pong", [](PathLife& l) { return l.onPongAck(501, 1000); }, true},
      {"acknowledgement echoing nothing sent", [](PathLife& l) { return l.onPongAck(502, 1000); }, false},
      {"acknowledgement echoing one of our pings", [](PathLife& l) { return l.onPongAck(105, 1000); }, false},
      {"replayed pong", [](PathLife& l) { return l.onPong(104, 900) && l.onPong(104, 1000); }, false},
      {"replayed acknowledgement", [](PathLife& l) { return l.onPongAck(500, 900) && l.onPongAck(500, 1000); }, false},
      {"two pings with the same stamp, two echoes", [](PathLife& l) {
         l.onPingSent(108, 108, false);
         return l.onPong(108, 900) && l.onPong(108, 1000);
       }, true},
      {"a DTLS datagram", [](PathLife& l) { l.onDtls(1000); return true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathLife life;
    for (uint64_t t = 100; t <= 108; ++t) life.onPingSent(t, t, false);
    // Answering two pings of the peer is no sign of life.
    life.onPongSent(500);
    life.onPongSent(501);
    EXPECT_FALSE(life.live());
    EXPECT_EQ(c.echo(life), c.life);
    EXPECT_EQ(life.lastLifeMs() == uint64_t(1000), c.life);
  }
}

TEST(PathLife, BoundFollowsRttSamplesOfMatchedEchoesOnly) {
  struct Case {
    std::vector<uint64_t> samples;
    double rto;
    uint64_t bound;
  };
  const std::vector<Case> cases = {
      {{}, 1000, 2000},      // no sample: RTO 1 s, bound at its ceiling
      {{0}, 1, 250},         // the variance term is at least 1 ms; the floor
      {{10}, 30, 250},       // 10 + 4 x 5
      {{100}, 300, 900},     // 100 + 4 x 50
      {{100, 200}, 362.5, 1088},  // srtt 112.5, rttvar 62.5
      {{800}, 2400, 2000},   // the ceiling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    PathLife life;
    uint64_t t = 10000;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      life.onPingSent(t, t, false);
      // A wrong echo in between gives no sample.
      EXPECT_FALSE(life.onPong(t + 1, t + c.samples[i] / 2));
      // Half the samples come from our pongs' acknowledgements.
      if (i % 2 == 0) {
        EXPECT_TRUE(life.onPong(t, t + c.samples[i]));
      } else {
        life.onPongSent(t + 7);
        EXPECT_TRUE(life.onPongAck(t + 7, t + 7 + c.samples[i]));
      }
      t += 5000;
    }
    EXPECT_DOUBLE_EQ(life.rtoMs(), c.rto);
    EXPECT_EQ(life.boundMs(), c.bound);
  }
}

TEST(PathLife, AnsweringUntilTheOldestPingOutlastsTheBound) {
  PathLife life;
  life.onPingSent(0, 0, false);
  ASSERT_TRUE(life.onPong(0, 1));  // bound 250 ms
  ASSERT_EQ(life.boundMs(), 250u);
  // An MTU probe that is lost says nothing about the path.
  life.onPingSent(900, 900, true);
  EXPECT_TRUE(life.answering(5000));
  // The wait counts from the oldest ping since the last sign of life.
  life.onPingSent(1000, 1000, false);
  life.onPingSent(1100, 1100, false);
  EXPECT_EQ(life.oldestUnansweredPingMs(), uint64_t(1000));
  EXPECT_FALSE(life.halfwayUnanswered(1125));
  EXPECT_TRUE(life.halfwayUnanswered(1126));
  EXPECT_TRUE(life.answering(1250));
  EXPECT_FALSE(life.answering(1251));
  // An echo of the later ping answers both; the probe's echo still counts.
  EXPECT_TRUE(life.onPong(1100, 1300));
  EXPECT_TRUE(life.answering(9000));
  EXPECT_TRUE(life.onPong(900, 1400));
  // Quiet for 10 s after the last sign of life: no longer fresh.
  EXPECT_TRUE(life.fresh(11400));
  EXPECT_FALSE(life.fresh(11401));
}

// A direct path, a relayed path and a second direct path made after the
// relay: the order is D, D2, R.
class CarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = carrier.addPath(PathKind::Direct);
    r = carrier.addPath(PathKind::Relay);
    d2 = carrier.addPath(PathKind::Direct);
  }
  PathLife& life(size_t id) { return carrier.path(id); }
  void ping(size_t id, uint64_t t) { life(id).onPingSent(t, t, false); }
  // A ping at t answered 1 ms later (an RTT of 1 ms: a bound of 250 ms).
  void answeredPing(size_t id, uint64_t t) {
    ping(id, t);
    ASSERT_TRUE(life(id).onPong(t, t + 1));
  }
  std::optional<size_t> at(uint64_t t) { return carrier.update(t); }

  Carrier carrier;
  size_t d = 0, r = 0, d2 = 0;
};

TEST_F(CarrierTest, FirstLivePathInOrder) {
  EXPECT_EQ(at(0), std::nullopt);
  ping(d, 0);
  ping(r, 0);
  ping(d2, 0);
  EXPECT_EQ(at(10), std::nullopt);  // pinged, not heard: nothing carries
  ASSERT_TRUE(life(r).onPong(0, 20));
  EXPECT_EQ(at(20), r);
  ASSERT_TRUE(life(d2).onPong(0, 30));  // direct before relay
  EXPECT_EQ(at(30), d2);
  ASSERT_TRUE(life(d).onPong(0, 40));  // then the order the paths were made
  EXPECT_EQ(at(40), d);
}

TEST_F(CarrierTest, StaysWhileItsPingsAreAnsweredIdleOrBusy) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    Carrier fresh;
    carrier = fresh;
    SetUp();
    for (uint64_t t = 0; t < 60000; t += 5) {
      // Keep-alives every 2.5 s on all three paths, answered after 40 ms;
      // busy, the peer's DTLS datagrams arrive every 5 ms on the carrier.
      for (size_t id : {d, r, d2}) {
        if (t % 2500 == 0) ping(id, t);
        if (t % 2500 == 40) {
          ASSERT_TRUE(life(id).onPong(t - 40, t));
        }
      }
      if (busy && t > 50) {
        life(d).onDtls(t);
        EXPECT_EQ(carrier.pingOnDtlsElsewhere(d, t), std::nullopt);
      }
      EXPECT_TRUE(carrier.pingOthersWhileCarrierSilent(t).empty()) << t;
      if (t >= 40) {
        ASSERT_EQ(at(t), d) << t;
      }
    }
  }
}

TEST_F(CarrierTest, MovesWithinTheBoundWhenAnotherPathShowedLifeSince) {
  answeredPing(d, 0);
  answeredPing(r, 0);
  answeredPing(d2, 0);
  ASSERT_EQ(at(1), d);
  // At 1000 the direct paths go dark; the relay answers a ping at 1100.
  ping(d, 1000);
  ping(d2, 1010);
  answeredPing(r, 1100);
  for (uint64_t t = 1000; t <= 1250; t += 5) ASSERT_EQ(at(t), d) << t;
  // Past the bound of 250 ms: the relay, not D2, which was not heard since.
  EXPECT_EQ(at(1251), r);
  EXPECT_EQ(at(1251), r);
  EXPECT_EQ(at(1300), r);
  // D2's own ping runs out too; it stays out until it shows life.
  EXPECT_EQ(at(2000), r);
  // The first path answers again: it carries again.
  ping(d, 2500);
  ASSERT_TRUE(life(d).onPong(2500, 2501));
  EXPECT_EQ(at(2501), d);
}

TEST_F(CarrierTest, PassedOverPathTakesOverOnceHeardAgain) {
  answeredPing(d, 0);
  answeredPing(r, 0);
  answeredPing(d2, 0);
  ASSERT_EQ(at(1), d);
  ping(d, 1000);
  answeredPing(r, 1100);
  ASSERT_EQ(at(1251), r);
  // D2, answering but not heard since D fell silent, was passed over; a
  // DTLS datagram on it puts it ahead of the relay again.
  EXPECT_EQ(at(1400), r);
  life(d2).onDtls(1500);
  EXPECT_EQ(at(1500), d2);
}

TEST_F(CarrierTest, StaysWhenNoOtherPathShowedLifeSince) {
  answeredPing(d, 0);
  answeredPing(r, 0);
  ASSERT_EQ(at(1), d);
  // Everything goes dark at 1000: the other paths were heard only before.
  ping(d, 1000);
  ping(r, 1000);
  for (uint64_t t = 1000; t <= 10001; t += 100) ASSERT_EQ(at(t), d) << t;
  // Ten seconds after its last sign of life no path carries.
  EXPECT_EQ(at(10002), std::nullopt);
  // The relay heard again: it is the only fresh path.
  ASSERT_TRUE(life(r).onPong(1000, 10500));
  EXPECT_EQ(at(10500), r);
}

TEST_F(CarrierTest, NotAMoveToAPathThatStoppedAnsweringToo) {
  answeredPing(d, 0);
  answeredPing(r, 0);
  ping(d, 1000);
  life(r).onDtls(1010);  // heard since D's ping...
  ping(r, 1020);         // ...but its own ping, too, waits past the bound
  EXPECT_EQ(at(1250), d);
  EXPECT_EQ(at(1271), d);
  EXPECT_EQ(at(1400), d);
}

TEST_F(CarrierTest, EarlyPingOnResend) {
  EXPECT_EQ(carrier.pingOnResend(0), std::nullopt);  // no carrier yet
  answeredPing(d, 0);
  answeredPing(r, 0);
  EXPECT_EQ(carrier.pingOnResend(199), std::nullopt);  // a ping went out within 200 ms
  EXPECT_EQ(carrier.pingOnResend(200), d);
  ping(d, 200);
  EXPECT_EQ(carrier.pingOnResend(350), std::nullopt);
  EXPECT_EQ(carrier.pingOnResend(400), d);
}

TEST_F(CarrierTest, EarlyPingWhenDtlsArrivesElsewhereWhileTheCarrierIsSilent) {
  answeredPing(d, 0);
  answeredPing(r, 0);
  life(d).onDtls(1000);
  life(r).onDtls(1200);
  EXPECT_EQ(carrier.pingOnDtlsElsewhere(r, 1200), std::nullopt);  // heard 200 ms ago
  life(d).onDtls(1201);
  EXPECT_EQ(carrier.pingOnDtlsElsewhere(d, 1500), std::nullopt);  // on the carrier itself
  life(r).onDtls(1500);
  EXPECT_EQ(carrier.pingOnDtlsElsewhere(r, 1500), d);
  ping(d, 1500);
  life(r).onDtls(1690);
  EXPECT_EQ(carrier.pingOnDtlsElsewhere(r, 1690), std::nullopt);  // pinged within 200 ms
  life(r).onDtls(1700);
  EXPECT_EQ(carrier.pingOnDtlsElsewhere(r, 1700), d);
}

TEST_F(CarrierTest, OtherLivePathsArePingedOnceTheCarriersPingIsHalfwayToTheBound) {
  answeredPing(d, 0);
  answeredPing(r, 0);  // D2 never heard: not pinged early
  ping(d, 1000);
  EXPECT_TRUE(carrier.pingOthersWhileCarrierSilent(1125).empty());
  EXPECT_EQ(carrier.pingOthersWhileCarrierSilent(1126), std::vector<size_t>{r});
  ping(r, 1126);
  EXPECT_TRUE(carrier.pingOthersWhileCarrierSilent(1325).empty());
  EXPECT_EQ(carrier.pingOthersWhileCarrierSilent(1326), std::vector<size_t>{r});
  ping(r, 1326);
  EXPECT_EQ(at(1330), d);  // past its bound, but nothing else heard
  // The relay answers: the carrier moves, and it is the relay's silence
  // that counts from then on.
  ASSERT_TRUE(life(r).onPong(1326, 1340));
  EXPECT_EQ(at(1340), r);
  EXPECT_TRUE(carrier.pingOthersWhileCarrierSilent(1400).empty());
}

}  // namespace
}  // namespace fake_agent
