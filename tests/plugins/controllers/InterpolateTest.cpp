// The interpolation timeline: what each action does to the object's local
// transformation as updates of various lengths run through it.

#include "core/error.h"
#include "plugins/controllers/InterpolateController.h"
#include "tests/plugins/controllers/Fixtures.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using kivo::plugins::controllers::InterpolateController;
using namespace kivo::test;

namespace {

const float HALF_PI = 1.5707963f;

T rotation(unsigned a1, unsigned a2, float angle) { return T::rotation(a1, a2, angle); }

// add() takes non-const arrays; these copy the literal values.
void rotate(InterpolateController& c, double duration, int a1, int a2, float angle) {
    int axes[] = {a1, a2};
    // A duration, an int pair and a float select the timed rotation overload; a set has no
    // duration, and a duration with a lone float is the straight move.
    c.add(duration, axes, angle);
}
void translate(InterpolateController& c, double duration, float x, float y, float z) {
    float v[] = {x, y, z};
    c.add(duration, v);
}
void set(InterpolateController& c, int a1, int a2, float angle, float x, float y, float z) {
    int axes[] = {a1, a2};
    float p[] = {x, y, z};
    c.add(axes, angle, p);
}

// The demo's flight: twenty actions, 86.5 s, starting with a Set.
void flight(InterpolateController& c) {
    set(c, 2, 1, 0.0f, 30693, 1474, -8631);
    // The timed durations after the set add up as 2+2+2+2+2+5+2+2+2+2+5+2+5+0.5+5+0.5+5+0.5+40 =
    // 86.5 s, which is the loop length the long-timeline tests depend on.
    rotate(c, 2.0, 2, 1, 0.5f);
    translate(c, 2.0, 0, 4000, 0);
    // A duration with one float is the straight move along the object's own z axis; negative
    // values go toward -z.
    c.add(2.0, -8000.0f);
    rotate(c, 2.0, 2, 1, -0.5f);
    rotate(c, 2.0, 2, 0, 0.5f);
    c.add(5.0, -20000.0f);
    rotate(c, 2.0, 2, 0, 0.5f);
    translate(c, 2.0, 1000, 1000, 1000);
    rotate(c, 2.0, 2, 0, 1.5f);
    rotate(c, 2.0, 2, 1, 0.5f);
    translate(c, 5.0, -100000, 0, 100000);
    rotate(c, 2.0, 2, 1, 1.0f);
    translate(c, 5.0, 0, 50000, 0);
    rotate(c, 0.5, 2, 1, -0.15f);
    c.add(5.0, -30000.0f);
    rotate(c, 0.5, 2, 1, -0.2f);
    c.add(5.0, -20000.0f);
    rotate(c, 0.5, 2, 1, -1.0f);
    translate(c, 40.0, -1000000, 0, 1000000);
}

// One update call: the step passed and the local transformation expected right after it.
struct Update {
    double step;
    T expected;
};

// All updates of a row run on the same controller in order, so each expectation depends on where
// the earlier steps left the timeline.
struct TimelineCase {
    const char* name;
    std::function<void(InterpolateController&)> timeline;
    std::vector<Update> updates;
};

} // namespace

TEST(InterpolateController, RunsItsTimelineAcrossUpdates) {
    const TimelineCase cases[] = {
        {"a rotation turns a quarter per update and the fifth finishes it and starts the next action",
         [](InterpolateController& c) {
             // The rotation rate is 1.0 / 2 s = 0.5 per second, so each 0.5 s step adds 0.25; the
             // fifth step finds the rotation spent and gives its 0.5 s to the straight move, -10 /
             // 1 s * 0.5 = -5 along z.
             rotate(c, 2.0, 0, 1, 1.0f);
             c.add(1.0, -10.0f);
         },
         {{0.5, rotation(0, 1, 0.25f)},
          {0.5, rotation(0, 1, 0.5f)},
          {0.5, rotation(0, 1, 0.75f)},
          {0.5, rotation(0, 1, 1.0f)},
          {0.5, translation(0, 0, -5) * rotation(0, 1, 1.0f)}}},
        {"a step ending exactly with an action passes the next step on to the following actions",
         [](InterpolateController& c) {
             // The first 1.0 s step ends the translation at x = 10; the next 0.25 s step reaches
             // the set, which puts x at 100, then wraps into the translation for 10 * 0.25 = 2.5
             // more.
             translate(c, 1.0, 10, 0, 0);
             set(c, 2, 1, 0.0f, 100, 0, 0);
         },
         {{1.0, translation(10, 0, 0)}, {0.25, translation(102.5f, 0, 0)}}},
        {"one step runs through several actions and wraps to the first",
         [](InterpolateController& c) {
             set(c, 2, 1, 0.0f, 1, 2, 3);
             // The 2.5 s step sets (1,2,3), translates 1 s to (11,2,3), runs the 1 s straight
             // move, then wraps to the set and translates 0.5 s to (6,2,3); the next 1.0 s
             // finishes the translation and spends 0.5 s going -2 along z.
             translate(c, 1.0, 10, 0, 0);
             c.add(1.0, -4.0f);
         },
         {{2.5, translation(6, 2, 3)}, {1.0, translation(0, 0, -2) * translation(11, 2, 3)}}},
        {"every wrap starts again from the pose of the set",
         [](InterpolateController& c) {
             set(c, 2, 1, 0.0f, 100, 0, 0);
             // Steps of 0.5 s reach x = 105 and 110; the third wraps, so the set resets x to 100
             // before the translation adds 5, rather than going on from 110.
             translate(c, 1.0, 10, 0, 0);
         },
         {{0.5, translation(105, 0, 0)}, {0.5, translation(110, 0, 0)}, {0.5, translation(105, 0, 0)}}},
        {"a straight move goes along the object's own z axis",
         [](InterpolateController& c) {
             set(c, 2, 0, HALF_PI, 0, 0, 0);
             // The translation stands left of the turn in the expected product, so it is applied
             // first, in the object's turned frame.
             c.add(2.0, -10.0f);
         },
         {{1.0, translation(0, 0, -5) * rotation(2, 0, HALF_PI)}}},
        {"a translation goes along the parent's axes",
         [](InterpolateController& c) {
             set(c, 2, 0, HALF_PI, 0, 0, 0);
             // Here the turn comes first in the expected product, so the 5 units of z stay in the
             // parent's frame.
             translate(c, 2.0, 0, 0, 10);
         },
         {{1.0, rotation(2, 0, HALF_PI) * translation(0, 0, 5)}}},
        {"a rotation turns about the object's own origin",
         [](InterpolateController& c) {
             set(c, 2, 1, 0.0f, 7, 0, 0);
             // Half the quarter turn after 0.5 s, applied before the set's offset, so the object
             // turns in place at x = 7 instead of swinging about the parent's origin.
             rotate(c, 1.0, 0, 1, HALF_PI);
         },
         {{0.5, rotation(0, 1, HALF_PI / 2) * translation(7, 0, 0)}}},
        {"steps of 0 and below apply nothing, not even a set",
         [](InterpolateController& c) { set(c, 2, 1, 0.0f, 1, 1, 1); },
         {{0.0, T::Identity()}, {-1.0, T::Identity()}, {0.5, translation(1, 1, 1)}}},
    };
    // Each row gets a fresh object and controller, so no timeline or pose carries over between
    // rows.
    for (const TimelineCase& row : cases) {
        boost::shared_ptr<Body> object = body();
        InterpolateController controller(object);
        row.timeline(controller);
        for (std::size_t i = 0; i < row.updates.size(); ++i) {
            // update is expected to report a change on every call of these rows, including the
            // zero and negative steps of the last row, which leave the pose at identity.
            EXPECT_TRUE(controller.update(*object, row.updates[i].step)) << row.name;
            expectTransformation(object->localTransformation(), row.updates[i].expected,
                                 std::string(row.name) + ", update " + std::to_string(i + 1));
        }
    }
}

TEST(InterpolateController, WithoutActionsAnUpdateReportsNoChange) {
    boost::shared_ptr<Body> object = body();
    InterpolateController controller(object);
    // An empty timeline makes update report no change, unlike the zero-step updates of a non-empty
    // timeline, which report true.
    EXPECT_FALSE(controller.update(*object, 1.0));
    EXPECT_TRUE(object->localTransformation().isIdentity());
}

TEST(InterpolateController, DrivesItsOwnObjectWhateverObjectThePassHandsIn) {
    boost::shared_ptr<Body> mine = body(), other = body();
    InterpolateController controller(mine);
    translate(controller, 1.0, 4, 0, 0);
    // The object passed in is not moved; the controller's own object goes 4 / 1 s * 0.5 s = 2
    // along x.
    controller.update(*other, 0.5);
    expectPosition(mine->localTransformation(), V(2, 0, 0), "controller's object");
    EXPECT_TRUE(other->localTransformation().isIdentity());
}

TEST(InterpolateController, ATranslationLeavesTheVelocityInTheCallersArray) {
    boost::shared_ptr<Body> object = body();
    InterpolateController controller(object);
    // The total of 4000 over 2 s is written back into the array as the rate 4000 / 2 = 2000.
    float v[] = {0, 4000, 0};
    controller.add(2.0, v);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 2000.0f);
    EXPECT_EQ(v[2], 0.0f);
    // The kept velocity is the caller's quotient, not divided twice.
    controller.update(*object, 1.0);
    // 2000 per second for 1 s; dividing the written-back rate again would give 1000.
    expectPosition(object->localTransformation(), V(0, 2000, 0), "after one second");
}

TEST(InterpolateController, RefusesActionsItCannotRun) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(InterpolateController&, int*, float*)> add;
        const char* message;
    };
    // Each row must throw kivo::core::error with the listed message; the tiny durations fail
    // because their rate leaves float range, for example 1.0 / 1e-40 = 1e40 against a float
    // maximum of about 3.4e38.
    const Case cases[] = {
        {"rotation over 0", [](InterpolateController& c, int* a, float*) { c.add(0.0, a, 1.0f); }, "invalid duration"},
        {"straight over -1", [](InterpolateController& c, int*, float*) { c.add(-1.0, 5.0f); }, "invalid duration"},
        {"translation over NaN", [nan](InterpolateController& c, int*, float* v) { c.add(nan, v); }, "invalid duration"},
        {"straight over infinity", [inf](InterpolateController& c, int*, float*) { c.add(inf, 5.0f); },
         "invalid duration"},
        {"rotation without axes", [](InterpolateController& c, int*, float*) { c.add(1.0, nullptr, 1.0f); },
         "invalid axes"},
        {"rotation about axis -1",
         [](InterpolateController& c, int* a, float*) {
             // Writes the row's own axes array, which is rebuilt for each row, so the bad axis
             // does not reach later rows.
             a[0] = -1;
             c.add(1.0, a, 1.0f);
         },
         "invalid axes"},
        {"set about axis 4",
         [](InterpolateController& c, int* a, float* v) {
             a[1] = 4;
             c.add(a, 1.0f, v);
         },
         "invalid axes"},
        {"set without position", [](InterpolateController& c, int* a, float*) { c.add(a, 1.0f, nullptr); },
         "invalid vector"},
        {"translation without vector",
         [](InterpolateController& c, int*, float*) { c.add(1.0, static_cast<float*>(nullptr)); }, "invalid vector"},
        // Durations so short that the rate overflows a float.
        {"rotation over 1e-40", [](InterpolateController& c, int* a, float*) { c.add(1e-40, a, 1.0f); },
         "invalid duration"},
        {"translation over 1e-40", [](InterpolateController& c, int*, float* v) { c.add(1e-40, v); },
         "invalid duration"},
        {"straight over 1e-300", [](InterpolateController& c, int*, float*) { c.add(1e-300, 5.0f); },
         "invalid duration"},
    };
    for (const Case& row : cases) {
        boost::shared_ptr<Body> object = body();
        InterpolateController controller(object);
        int axes[] = {0, 1};
        float v[] = {3, 6, 9};
        try {
            row.add(controller, axes, v);
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const kivo::core::error& e) {
            EXPECT_STREQ(e.what(), row.message) << row.name;
        }
        // Nothing was added and the caller's vector is untouched.
        EXPECT_FALSE(controller.update(*object, 1.0)) << row.name;
        // An accepted translation divides the array in place, as the velocity test shows, so
        // unchanged values mean the refused add wrote nothing.
        EXPECT_EQ(v[0], 3.0f) << row.name;
        EXPECT_EQ(v[2], 9.0f) << row.name;
    }
    EXPECT_THROW(InterpolateController(boost::shared_ptr<Body>()), kivo::core::error);
}

TEST(InterpolateController, RefusesATimeStepThatIsNotFinite) {
    for (double step : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        boost::shared_ptr<Body> object = body();
        InterpolateController controller(object);
        set(controller, 2, 1, 0.0f, 1, 1, 1);
        translate(controller, 1.0, 1, 0, 0);
        // A step that is not finite is refused as a whole: even the set at the head of the
        // timeline is not applied, and the pose stays identity.
        EXPECT_THROW(controller.update(*object, step), kivo::core::error) << step;
        EXPECT_TRUE(object->localTransformation().isIdentity()) << step;
    }
}

// Without a guard these never end.
TEST(InterpolateController, TimelinesThatCannotSpendTheStepStillEnd) {
    Watchdog watchdog(std::chrono::seconds(20), "an update that never ends");
    {
        // Only sets: each is applied once per update, in order.
        boost::shared_ptr<Body> object = body();
        InterpolateController controller(object);
        set(controller, 2, 1, 0.0f, 1, 0, 0);
        set(controller, 2, 1, 0.0f, 2, 0, 0);
        // Sets take no time, so a 1.0 s step cannot be spent; each update still ends after
        // applying both sets in order, leaving x = 2 from the second.
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(controller.update(*object, 1.0));
            expectPosition(object->localTransformation(), V(2, 0, 0), "sets only");
        }
    }
    {
        // A step that no duration makes smaller.
        boost::shared_ptr<Body> object = body();
        InterpolateController controller(object);
        set(controller, 2, 1, 0.0f, 1, 0, 0);
        translate(controller, 1.0, 1, 0, 0);
        // 1e300 - 1.0 rounds back to 1e300 in double, so taking a 1 s action off the step at a
        // time would never bring it down.
        EXPECT_TRUE(controller.update(*object, 1e300));
    }
}

// A flight of twenty actions lasting 86.5 s, run in frames of uneven length:
// the timeline comes round to the same pose however the time was cut.
TEST(InterpolateController, ALongTimelineComesRoundWhateverTheFrames) {
    boost::shared_ptr<Body> object = body();
    InterpolateController c(object);
    flight(c);

    // Whatever the object's pose before, the first update starts at the set.
    object->localTransformation() = rotation(2, 1, -30.0f) * translation(0, 200, 5);
    // One second into the first 2 s rotation of 0.5 gives 0.25, turned about the set's position;
    // the set's own angle is 0.
    const T atOneSecond = rotation(2, 1, 0.25f) * translation(30693, 1474, -8631);
    c.update(*object, 1.0);
    expectTransformation(object->localTransformation(), atOneSecond, "after the first second");

    // Binary fractions keep the sums exact.
    const double frames[] = {0.0625, 0.5, 0.015625, 3.0, 0.25, 7.0};
    double elapsed = 0.0;
    for (unsigned i = 0; elapsed < 86.5; ++i) {
        // The last frame is cut so that the frames add to exactly 86.5 s; one pass after the first
        // second lands at 87.5 s, the same point of the loop as 1 s.
        const double step = std::min(frames[i % 6], 86.5 - elapsed);
        c.update(*object, step);
        elapsed += step;
    }
    expectTransformation(object->localTransformation(), atOneSecond, "one pass later in frames");
    c.update(*object, 86.5);
    expectTransformation(object->localTransformation(), atOneSecond, "one pass later in one step");
}

// A step of many loops skips the whole loops but one, so even the longest
// step is a few dozen actions; with a Set in the timeline the pose is the
// one its remainder gives. Stepping through every loop took 1.3 s for a
// step of 1e8 s and hours for 1e12 s.
TEST(InterpolateController, HugeStepsSkipWholeLoopsAndLandWhereTheRemainderDoes) {
    Watchdog watchdog(std::chrono::seconds(30), "updates with huge steps");
    struct Timeline {
        const char* name;
        double loop;
        std::function<void(InterpolateController&)> build;
    };
    const Timeline timelines[] = {
        {"a set and a 10 s translation", 10.0,
         [](InterpolateController& c) {
             set(c, 2, 1, 0.0f, 100, 0, 0);
             translate(c, 10.0, 10, 0, 0);
         }},
        {"the 86.5 s flight", 86.5, flight},
        {"a set and two actions of 1e-7 s", 2e-7,
         [](InterpolateController& c) {
             set(c, 2, 1, 0.0f, 1, 2, 3);
             rotate(c, 1e-7, 0, 1, 1.0f);
             c.add(1e-7, -1.0f);
         }},
    };
    for (const Timeline& timeline : timelines) {
        // 1e3 is a whole number of loops for the 10 s timeline (100 of them), while 1e300 cannot
        // be counted down loop by loop at all.
        for (double step : {1e3, 1e8, 1e12, 1e300}) {
            const std::string name = std::string(timeline.name) + ", step " + std::to_string(step);
            boost::shared_ptr<Body> huge = body(), remainder = body();
            InterpolateController stepped(huge), reference(remainder);
            timeline.build(stepped);
            timeline.build(reference);
            // Both start in the middle of the timeline.
            stepped.update(*huge, 0.3 * timeline.loop);
            reference.update(*remainder, 0.3 * timeline.loop);
            EXPECT_TRUE(stepped.update(*huge, step)) << name;
            // The reference takes only the fmod remainder; for 1e3 over the 10 s loop that is 0,
            // and a zero step applies nothing, so both should still sit 3 s into the loop.
            reference.update(*remainder, std::fmod(step, timeline.loop));
            expectTransformation(huge->localTransformation(), remainder->localTransformation(), name);
        }
    }
}
