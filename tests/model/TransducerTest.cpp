/*
 * Tests Transducer, which models a linear or convex array. For each kind it checks element
 * positions: centred on x for a linear array, and on an arc whose apex is at the origin for a
 * convex one. It also checks tolerance-based equality, copies and clones, and how configuration()
 * writes Properties. Further tests cover configure validation, where a refused input logs exactly
 * one error and leaves the earlier state untouched, and an exact round trip through XML. The two
 * helpers in the anonymous namespace are shared by several tests, and LogCapture records the log
 * entries made while it is in scope.
 */
#include "model/Transducer.h"

#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::LogCapture;

namespace
{
	// Writes the transducer into Properties, turns them into XML text, parses that text and
	// configures a fresh default Transducer from the result. If parsing fails, the parser's error
	// is reported as a test failure and the default transducer is returned, so the caller's
	// comparison fails instead of dereferencing a null result.
	Transducer roundTripThroughXml(const Transducer& in)
	{
		Properties p;
		in.configuration(&p);
		std::string error;
		const auto back = Properties::fromXml(p.toXml(), &error);
		EXPECT_TRUE(back) << error;
		Transducer out;
		if (back)
			out.configure(back.get());
		return out;
	}

	// Compares the three stored fields with exact equality, unlike operator==, which EqualityTable
	// shows accepts a difference of 1e-13. Use this helper where bit-identical state is required,
	// such as after a failed configure or an XML round trip.
	void expectSameState(const Transducer& a, const Transducer& b)
	{
		EXPECT_EQ(a.numElements(), b.numElements());
		EXPECT_EQ(a.pitch(), b.pitch());
		EXPECT_EQ(a.radiusCurvature(), b.radiusCurvature());
	}
}

TEST(Transducer, DefaultIsLinearWithoutElements)
{
	// A default-constructed transducer has no elements, zero pitch and no radius, and it still
	// reports itself as linear.
	const Transducer t;
	EXPECT_EQ(t.numElements(), 0);
	EXPECT_EQ(t.pitch(), 0.0);
	EXPECT_FALSE(t.radiusCurvature());
	EXPECT_TRUE(t.isLinear());
	EXPECT_FALSE(t.isConvex());
	EXPECT_TRUE(t.elementPositions().empty());
	EXPECT_EQ(t.id(), "Transducer");
}

TEST(Transducer, FactoriesSetKind)
{
	const Transducer linear = Transducer::createLinear(128, 0.3);
	EXPECT_TRUE(linear.isLinear());
	EXPECT_FALSE(linear.isConvex());
	EXPECT_EQ(linear.numElements(), 128);
	EXPECT_EQ(linear.pitch(), 0.3);

	const Transducer convex = Transducer::createConvex(64, 0.5, 60);
	EXPECT_TRUE(convex.isConvex());
	EXPECT_FALSE(convex.isLinear());
	// The radius is optional and only a convex array holds one, so it must be checked for presence
	// before it is dereferenced.
	ASSERT_TRUE(convex.radiusCurvature());
	EXPECT_EQ(*convex.radiusCurvature(), 60.0);
}

TEST(Transducer, LinearFourElementsExample)
{
	// Worked example: with 4 elements and pitch 0.3, x = (i - 1.5) * 0.3 gives -0.45, -0.15, 0.15
	// and 0.45. The 1e-15 tolerance covers rounding in the product.
	const auto e = Transducer::createLinear(4, 0.3).elementPositions();
	const double expectedX[] = {-0.45, -0.15, 0.15, 0.45};
	ASSERT_EQ(e.size(), 4u);
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_NEAR(e[i].x(), expectedX[i], 1e-15) << "element " << i;
		EXPECT_EQ(e[i].y(), 0.0);
		EXPECT_EQ(e[i].z(), 0.0);
	}
}

TEST(Transducer, LinearOddCountHasMiddleElementExactlyAtOrigin)
{
	// For an odd n, the middle index n / 2 equals (n - 1) / 2, so its offset from the centre is
	// exactly zero. The position must therefore be exactly zero (EXPECT_EQ, not NEAR), even for
	// pitches such as 0.1 that have no exact binary form.
	for (int n : {3, 5, 127})
		for (double pitch : {0.3, 0.1, 0.245})
		{
			const auto e = Transducer::createLinear(n, pitch).elementPositions();
			EXPECT_EQ(e[std::size_t(n / 2)], Eigen::Vector3d::Zero()) << "n=" << n << " pitch=" << pitch;
		}
}

TEST(Transducer, LinearPositionsMatchCentredClosedForm)
{
	struct Case { int n; double pitch; };
	for (const Case c : {Case{2, 1.0}, Case{4, 0.3}, Case{5, 0.3}, Case{128, 0.3}, Case{192, 0.2}})
	{
		const auto e = Transducer::createLinear(c.n, c.pitch).elementPositions();
		ASSERT_EQ(int(e.size()), c.n);
		for (int i = 0; i < c.n; ++i)
		{
			// Closed form x_i = (i - (n - 1) / 2) * pitch. For example, with n = 5 and pitch 0.3,
			// i = 0 gives -0.6 and i = 4 gives 0.6.
			const double x = (i - (c.n - 1) / 2.0) * c.pitch;
			EXPECT_NEAR(e[i].x(), x, 1e-12) << "n=" << c.n << " i=" << i;
			EXPECT_EQ(e[i].y(), 0.0);
			EXPECT_EQ(e[i].z(), 0.0);
			if (i > 0)
			{
				EXPECT_NEAR(e[i].x() - e[i - 1].x(), c.pitch, 1e-12) << "spacing, n=" << c.n << " i=" << i;
			}
		}
	}
}

TEST(Transducer, ConvexThreeElementsExample)
{
	// Worked example: with pitch 1 and radius 50, each element sits 1 / 50 = 0.02 rad further
	// along the arc. The outer elements are at x = ±50 sin(0.02) and y = 50 cos(0.02) - 50, which
	// is slightly negative, so the arc bends away from the apex at the origin toward negative y.
	const auto e = Transducer::createConvex(3, 1, 50).elementPositions();
	ASSERT_EQ(e.size(), 3u);
	EXPECT_EQ(e[1], Eigen::Vector3d::Zero());
	for (int side : {-1, 1})
	{
		const Eigen::Vector3d& p = e[std::size_t(1 + side)];
		EXPECT_NEAR(p.x(), side * 50 * std::sin(0.02), 1e-13);
		EXPECT_NEAR(p.y(), 50 * std::cos(0.02) - 50, 1e-13);
		EXPECT_LT(p.y(), 0.0);
		EXPECT_EQ(p.z(), 0.0);
	}
}

TEST(Transducer, ConvexPositionsLieOnTheArcWithApexAtOrigin)
{
	struct Case { int n; double pitch; double radius; };
	for (const Case c : {Case{2, 1, 10}, Case{3, 1, 50}, Case{64, 0.5, 60}, Case{128, 0.3, 40}, Case{191, 0.4, 45.5}})
	{
		const auto e = Transducer::createConvex(c.n, c.pitch, c.radius).elementPositions();
		ASSERT_EQ(int(e.size()), c.n);
		// The centre lies one radius below the origin, so the element at angle 0 lies exactly on
		// the origin.
		const Eigen::Vector3d centre(0, -c.radius, 0);
		for (int i = 0; i < c.n; ++i)
		{
			// The angle is the arc length from the array's middle divided by the radius. For
			// example, with n = 2, pitch 1 and radius 10, the two elements lie at -0.05 and +0.05
			// rad.
			const double angle = (2 * i - (c.n - 1)) * c.pitch / (2 * c.radius);
			const Eigen::Vector3d expected = centre + c.radius * Eigen::Vector3d(std::sin(angle), std::cos(angle), 0);
			EXPECT_LT((e[i] - expected).norm(), 1e-12) << "n=" << c.n << " i=" << i;
			EXPECT_NEAR((e[i] - centre).norm(), c.radius, 1e-12);
			EXPECT_LE(e[i].y(), 0.0) << "the apex is the shallowest point";
			if (i > 0)
			{
				EXPECT_GT(e[i].x(), e[i - 1].x()) << "x grows with the element index";
				// Neighbours are one pitch apart along the arc, so the chord is 2 R sin(p / 2R).
				EXPECT_NEAR((e[i] - e[i - 1]).norm(), 2 * c.radius * std::sin(c.pitch / (2 * c.radius)), 1e-12);
			}
		}
		// Only an odd count has an element at angle 0, and that element must be exactly at the
		// origin.
		if (c.n % 2 == 1)
		{
			EXPECT_EQ(e[std::size_t(c.n / 2)], Eigen::Vector3d::Zero());
		}
	}
}

TEST(Transducer, ShapeRunsThroughTheElementPositions)
{
	for (const Transducer& t : {Transducer::createLinear(16, 0.3), Transducer::createConvex(16, 0.5, 40)})
	{
		// The shape spline's points must equal the element positions exactly, for both kinds.
		const Spline s = t.shape();
		EXPECT_EQ(s.points(), t.elementPositions());
	}
}

TEST(Transducer, EqualityTable)
{
	struct Case
	{
		const char* name;
		Transducer a;
		Transducer b;
		bool equal;
	};
	// The cases bracket the equality tolerance: pitch or radius differences of 1e-13 compare
	// equal, while differences of 1e-11 do not. A difference in kind compares unequal in either
	// order, and two defaults compare equal.
	const Case cases[] = {
	    {"same linear", Transducer::createLinear(128, 0.3), Transducer::createLinear(128, 0.3), true},
	    {"pitch 1e-13 apart", Transducer::createLinear(128, 0.3), Transducer::createLinear(128, 0.3 + 1e-13), true},
	    {"pitch 1e-11 apart", Transducer::createLinear(128, 0.3), Transducer::createLinear(128, 0.3 + 1e-11), false},
	    {"count differs", Transducer::createLinear(128, 0.3), Transducer::createLinear(127, 0.3), false},
	    {"linear vs convex", Transducer::createLinear(128, 0.3), Transducer::createConvex(128, 0.3, 50), false},
	    {"convex vs linear", Transducer::createConvex(128, 0.3, 50), Transducer::createLinear(128, 0.3), false},
	    {"same convex", Transducer::createConvex(64, 0.5, 60), Transducer::createConvex(64, 0.5, 60), true},
	    {"radius 1e-13 apart", Transducer::createConvex(64, 0.5, 60), Transducer::createConvex(64, 0.5, 60 + 1e-13),
	     true},
	    {"radius 1e-11 apart", Transducer::createConvex(64, 0.5, 60), Transducer::createConvex(64, 0.5, 60 + 1e-11),
	     false},
	    {"defaults", Transducer(), Transducer(), true},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.a == c.b, c.equal) << c.name;
		EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
		// equals() must agree with operator== in every case.
		EXPECT_EQ(c.a.equals(c.b), c.equal) << c.name;
	}
}

TEST(Transducer, CopyMoveAndCloneKeepAllFields)
{
	const Transducer convex = Transducer::createConvex(64, 0.5, 60);
	Transducer copy(convex);
	expectSameState(copy, convex);
	Transducer moved(std::move(copy));
	expectSameState(moved, convex);
	Transducer assigned = Transducer::createLinear(4, 1);
	assigned = convex;
	expectSameState(assigned, convex);

	// clone() returns a pointer whose id is "Transducer" and which equals the source. assign()
	// from another Transducer returns true and copies every field.
	const auto clone = convex.clone();
	ASSERT_TRUE(clone);
	EXPECT_EQ(clone->id(), "Transducer");
	EXPECT_TRUE(clone->equals(convex));
	Transducer target;
	EXPECT_TRUE(target.assign(convex));
	expectSameState(target, convex);
}

TEST(Transducer, ConfigurationWritesKeysInOrder)
{
	Properties linear;
	Transducer::createLinear(128, 0.3).configuration(&linear);
	// A linear array writes exactly three keys in this order. A convex array appends
	// radiusCurvature, so a linear configuration carries no radius key.
	EXPECT_EQ(linear.paramKeys(), (std::vector<std::string>{"numberElements", "pitch", "type"}));
	std::string type;
	EXPECT_TRUE(linear.param("type", type));
	EXPECT_EQ(type, "linear");
	int n = 0;
	EXPECT_TRUE(linear.param("numberElements", n));
	EXPECT_EQ(n, 128);

	Properties convex;
	Transducer::createConvex(64, 0.5, 60).configuration(&convex);
	EXPECT_EQ(convex.paramKeys(), (std::vector<std::string>{"numberElements", "pitch", "type", "radiusCurvature"}));
	EXPECT_TRUE(convex.param("type", type));
	EXPECT_EQ(type, "convex");
	double radius = 0;
	EXPECT_TRUE(convex.param("radiusCurvature", radius));
	EXPECT_EQ(radius, 60.0);
}

TEST(Transducer, ConfigureBuildsBothKinds)
{
	// The capture stays empty only if neither successful configure logs anything.
	LogCapture log;
	Transducer t = Transducer::createConvex(64, 0.5, 60);

	Properties linear;
	linear.setParam("type", "linear");
	linear.setParam("numberElements", 32);
	linear.setParam("pitch", 0.25);
	// A linear array ignores the radius key; expectSameState checks that no radius is kept.
	linear.setParam("radiusCurvature", 12.0);  // ignored for a linear array
	t.configure(&linear);
	expectSameState(t, Transducer::createLinear(32, 0.25));

	Properties convex;
	convex.setParam("type", "convex");
	// Two elements is the smallest count that configure accepts.
	convex.setParam("numberElements", 2);
	convex.setParam("pitch", 0.4);
	convex.setParam("radiusCurvature", 45.0);
	t.configure(&convex);
	expectSameState(t, Transducer::createConvex(2, 0.4, 45));
	EXPECT_EQ(log.count(), 0);
}

TEST(Transducer, ConfigureErrorsKeepPreviousState)
{
	struct Case
	{
		const char* name;
		// Values are stored as text so that unparseable entries such as "eight" or "wide" reach
		// the typed lookup inside configure.
		std::vector<std::pair<std::string, std::string>> params;  // written as text
		std::string message;
	};
	// A missing key, or one that cannot be read as its type, gives this single message. This
	// includes a convex array without a readable radius.
	const std::string incomplete = "Incomplete properties during configure";
	// The count is checked against [2, 4096] and the pitch must be finite and above 0, both before
	// the type is examined. This is why "phased" with a bad count or pitch reports the count or
	// pitch error. Negative zero is refused because it is not above 0, and the type name is
	// matched case-sensitively.
	const Case cases[] = {
	    {"no type", {{"numberElements", "8"}, {"pitch", "1"}}, incomplete},
	    {"no count", {{"type", "linear"}, {"pitch", "1"}}, incomplete},
	    {"no pitch", {{"type", "linear"}, {"numberElements", "8"}}, incomplete},
	    {"empty", {}, incomplete},
	    {"unreadable count", {{"type", "linear"}, {"numberElements", "eight"}, {"pitch", "1"}}, incomplete},
	    {"unreadable pitch", {{"type", "linear"}, {"numberElements", "8"}, {"pitch", "wide"}}, incomplete},
	    {"convex without radius", {{"type", "convex"}, {"numberElements", "8"}, {"pitch", "1"}}, incomplete},
	    {"convex with unreadable radius",
	     {{"type", "convex"}, {"numberElements", "8"}, {"pitch", "1"}, {"radiusCurvature", "round"}},
	     incomplete},
	    {"one element", {{"type", "linear"}, {"numberElements", "1"}, {"pitch", "1"}},
	     "Number of elements 1 is too low, at least 2 elements are required."},
	    {"negative count", {{"type", "convex"}, {"numberElements", "-3"}, {"pitch", "1"}, {"radiusCurvature", "5"}},
	     "Number of elements -3 is too low, at least 2 elements are required."},
	    {"count checked before type", {{"type", "phased"}, {"numberElements", "1"}, {"pitch", "1"}},
	     "Number of elements 1 is too low, at least 2 elements are required."},
	    {"capital type", {{"type", "Linear"}, {"numberElements", "8"}, {"pitch", "1"}},
	     "Unknown transducer type Linear during configure"},
	    {"other type", {{"type", "phased"}, {"numberElements", "8"}, {"pitch", "1"}},
	     "Unknown transducer type phased during configure"},
	    {"more elements than any probe", {{"type", "linear"}, {"numberElements", "4097"}, {"pitch", "0.3"}},
	     "Number of elements 4097 is too high, at most 4096 elements are supported."},
	    {"a hundred million elements", {{"type", "convex"}, {"numberElements", "100000000"}, {"pitch", "0.3"},
	                                    {"radiusCurvature", "50"}},
	     "Number of elements 100000000 is too high, at most 4096 elements are supported."},
	    {"zero pitch", {{"type", "linear"}, {"numberElements", "8"}, {"pitch", "0"}},
	     "Pitch 0 is invalid, a finite pitch above 0 is required."},
	    {"negative zero pitch", {{"type", "linear"}, {"numberElements", "8"}, {"pitch", "-0"}},
	     "Pitch -0 is invalid, a finite pitch above 0 is required."},
	    {"NaN pitch", {{"type", "linear"}, {"numberElements", "8"}, {"pitch", "nan"}},
	     "Pitch nan is invalid, a finite pitch above 0 is required."},
	    {"infinite pitch", {{"type", "convex"}, {"numberElements", "8"}, {"pitch", "inf"}, {"radiusCurvature", "5"}},
	     "Pitch inf is invalid, a finite pitch above 0 is required."},
	    {"pitch checked before type", {{"type", "phased"}, {"numberElements", "8"}, {"pitch", "-inf"}},
	     "Pitch -inf is invalid, a finite pitch above 0 is required."},
	    {"zero radius", {{"type", "convex"}, {"numberElements", "8"}, {"pitch", "1"}, {"radiusCurvature", "0"}},
	     "Radius of curvature 0 is invalid, a finite radius above 0 is required."},
	    {"NaN radius", {{"type", "convex"}, {"numberElements", "8"}, {"pitch", "1"}, {"radiusCurvature", "nan"}},
	     "Radius of curvature nan is invalid, a finite radius above 0 is required."},
	    {"infinite radius", {{"type", "convex"}, {"numberElements", "8"}, {"pitch", "1"}, {"radiusCurvature", "inf"}},
	     "Radius of curvature inf is invalid, a finite radius above 0 is required."},
	    // Elements numbered against x, and a concave arc, describe no probe of this model.
	    {"negative pitch", {{"type", "linear"}, {"numberElements", "128"}, {"pitch", "-0.3"}},
	     "Pitch -0.3 is invalid, a finite pitch above 0 is required."},
	    {"negative radius", {{"type", "convex"}, {"numberElements", "128"}, {"pitch", "0.3"}, {"radiusCurvature", "-10"}},
	     "Radius of curvature -10 is invalid, a finite radius above 0 is required."},
	};
	for (const Case& c : cases)
	{
		// Each case starts from both a convex and a linear state. A refused configure must leave
		// both intact, including the kind and the radius, with no partial overwrite.
		for (const Transducer& before : {Transducer::createConvex(64, 0.5, 60), Transducer::createLinear(128, 0.3)})
		{
			Properties p;
			for (const auto& [key, text] : c.params)
				p.setParam(key, text);
			// A fresh capture is made for each iteration, so the count covers only this configure.
			// Exactly one Error entry from "Transducer" must carry the case's message.
			LogCapture log;
			Transducer t = before;
			t.configure(&p);
			expectSameState(t, before);
			EXPECT_TRUE(log.contains(Log::Error, "Transducer", c.message)) << c.name;
			EXPECT_EQ(log.count(), 1) << c.name;

			// The checked form gives the caller the same reason.
			Transducer checked = before;
			// configureChecked returns the same message as the logged error and also leaves the
			// earlier state unchanged.
			EXPECT_EQ(checked.configureChecked(&p), std::optional<std::string>(c.message)) << c.name;
			expectSameState(checked, before);
		}
	}
}

// The upper count limit of 4096 and a pitch as small as 1e-300 are accepted without logging. This
// holds for both kinds, so the limits reject only values outside the range.
TEST(Transducer, ConfigureKeepsEveryCountAndSpacingARealProbeCanHave)
{
	// The largest count and the finest spacing stay what they were before the limits: finite
	// positions, nothing to refuse.
	struct Case
	{
		std::vector<std::pair<std::string, std::string>> params;
		Transducer expected;
	};
	const Case cases[] = {
	    {{{"type", "linear"}, {"numberElements", "4096"}, {"pitch", "0.05"}}, Transducer::createLinear(4096, 0.05)},
	    {{{"type", "linear"}, {"numberElements", "2"}, {"pitch", "1e-300"}}, Transducer::createLinear(2, 1e-300)},
	    {{{"type", "convex"}, {"numberElements", "4096"}, {"pitch", "1e-300"}, {"radiusCurvature", "40"}},
	     Transducer::createConvex(4096, 1e-300, 40)},
	};
	for (const Case& c : cases)
	{
		Properties p;
		for (const auto& [key, text] : c.params)
			p.setParam(key, text);
		LogCapture log;
		Transducer t;
		t.configure(&p);
		expectSameState(t, c.expected);
		EXPECT_EQ(log.count(), 0);
	}
}

TEST(Transducer, NullPropertiesAreIgnored)
{
	LogCapture log;
	Transducer t = Transducer::createConvex(64, 0.5, 60);
	// A null Properties pointer is ignored by both configure and configuration: the state is
	// unchanged and nothing is logged.
	t.configure(nullptr);
	t.configuration(nullptr);
	expectSameState(t, Transducer::createConvex(64, 0.5, 60));
	EXPECT_EQ(log.count(), 0);
}

TEST(Transducer, PersistenceRoundTripThroughXml)
{
	// Values such as 0.1 + 0.2 and 1 / 3 have no short decimal form. The XML text must keep enough
	// digits for the parsed doubles to match exactly, which the exact comparison after == checks.
	for (const Transducer& t : {Transducer::createLinear(128, 0.3), Transducer::createLinear(2, 0.1 + 0.2),
	                            Transducer::createConvex(64, 0.5, 60), Transducer::createConvex(192, 0.2, 1.0 / 3)})
	{
		LogCapture log;
		const Transducer back = roundTripThroughXml(t);
		EXPECT_EQ(back, t);
		expectSameState(back, t);  // exact, not only within the tolerance of ==
		EXPECT_EQ(log.count(), 0);
	}
}
