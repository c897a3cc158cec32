/*
 * Tests for ChannelDataLayout, which assigns one of the semantic axes channels, fast time and slow
 * time to each of three memory axes. Helpers enumerate the six permutations and render a layout as
 * the "a b c" integer text that configure reads from the axisSemantics parameter. The tests check
 * packing between semantic (channel, sample, event) order and memory order, the axis index
 * lookups, and equality. They also cover how configure treats bad text, using LogCapture to count
 * and match logged errors, and round trips through Properties and XML.
 */
#include "model/ChannelDataLayout.h"

#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;
using Velquari::Testing::LogCapture;
using Axis = ChannelDataLayout::Axis;

namespace
{
	// Listed in enum order, so permutations yields its triples in increasing enum order, starting
	// with the default layout.
	const std::array<Axis, 3> kAxes = {Axis::Channels, Axis::FastTime, Axis::SlowTime};

	/// All six layouts.
	std::vector<std::array<Axis, 3>> permutations()
	{
		std::vector<std::array<Axis, 3>> all;
		for (Axis x : kAxes)
			for (Axis y : kAxes)
				for (Axis z : kAxes)
					if (x != y && y != z && x != z)
						all.push_back({x, y, z});
		return all;
	}

	ChannelDataLayout layoutOf(const std::array<Axis, 3>& a) { return ChannelDataLayout(a[0], a[1], a[2]); }

	// Produces the enum numbers separated by spaces, which is the same text configure accepts; for
	// example, the default layout becomes "0 1 2".
	std::string describe(const std::array<Axis, 3>& a)
	{
		return std::to_string(int(a[0])) + " " + std::to_string(int(a[1])) + " " + std::to_string(int(a[2]));
	}

	// Stores the text as a string parameter, so configure has to parse it.
	Properties withAxisSemantics(const std::string& text)
	{
		Properties p;
		p.setParam("axisSemantics", text);
		return p;
	}
}

TEST(ChannelDataLayout, DefaultIsChannelsSamplesEvents)
{
	const ChannelDataLayout layout;
	EXPECT_EQ(layout.id(), "ChannelDataLayout");
	EXPECT_EQ(layout.axisSemantics(0), Axis::Channels);
	EXPECT_EQ(layout.axisSemantics(1), Axis::FastTime);
	EXPECT_EQ(layout.axisSemantics(2), Axis::SlowTime);
	// The default layout packs the counts (channels, samples, events) unchanged.
	EXPECT_EQ(layout.packVec(128, 2048, 64), Eigen::Vector3i(128, 2048, 64));
	EXPECT_EQ(layout, ChannelDataLayout(Axis::Channels, Axis::FastTime, Axis::SlowTime));
	EXPECT_EQ(int(Axis::Channels), 0);
	EXPECT_EQ(int(Axis::FastTime), 1);
	EXPECT_EQ(int(Axis::SlowTime), 2);
}

TEST(ChannelDataLayout, Examples)
{
	const ChannelDataLayout transposed(Axis::FastTime, Axis::Channels, Axis::SlowTime);
	// With fast time on memory axis 0, the 2048 samples move to x, and unpackVec restores semantic
	// order.
	EXPECT_EQ(transposed.packVec(128, 2048, 64), Eigen::Vector3i(2048, 128, 64));
	EXPECT_EQ(transposed.unpackVec(Eigen::Vector3i(2048, 128, 64)), std::make_tuple(128, 2048, 64));

	const ChannelDataLayout reversed(Axis::SlowTime, Axis::FastTime, Axis::Channels);
	// Each lookup returns the memory axis that holds that semantic axis. In the reversed layout,
	// slow time is on axis 0 and channels are on axis 2.
	EXPECT_EQ(reversed.channelsAxisIndex(), 2);
	EXPECT_EQ(reversed.fastTimeAxisIndex(), 1);
	EXPECT_EQ(reversed.slowTimeAxisIndex(), 0);
}

TEST(ChannelDataLayout, EveryPermutationPacksAndUnpacks)
{
	const auto all = permutations();
	ASSERT_EQ(all.size(), 6u);
	for (const auto& axes : all)
	{
		const ChannelDataLayout layout = layoutOf(axes);
		// The values are distinct, so a misplaced component shows.
		const int semantic[3] = {7, 11, 13};  // channel, sample, event
		const Eigen::Vector3i packed = layout.packVec(semantic[0], semantic[1], semantic[2]);
		for (int memoryAxis = 0; memoryAxis < 3; ++memoryAxis)
		{
			EXPECT_EQ(layout.axisSemantics(memoryAxis), axes[memoryAxis]) << describe(axes);
			EXPECT_EQ(layout.axisIndex(axes[memoryAxis]), memoryAxis) << describe(axes);
			// packed[m] must be the semantic value whose enum number sits on memory axis m. For
			// example, (FastTime, Channels, SlowTime) packs to (11, 7, 13).
			EXPECT_EQ(packed[memoryAxis], semantic[int(axes[memoryAxis])]) << describe(axes);
		}
		EXPECT_EQ(layout.channelsAxisIndex(), layout.axisIndex(Axis::Channels));
		EXPECT_EQ(layout.fastTimeAxisIndex(), layout.axisIndex(Axis::FastTime));
		EXPECT_EQ(layout.slowTimeAxisIndex(), layout.axisIndex(Axis::SlowTime));
		EXPECT_EQ(layout.unpackVec(packed), std::make_tuple(7, 11, 13)) << describe(axes);
	}
}

TEST(ChannelDataLayout, EqualityComparesAllThreeAxes)
{
	const auto all = permutations();
	for (std::size_t i = 0; i < all.size(); ++i)
		for (std::size_t j = 0; j < all.size(); ++j)
		{
			// Exactly one of the six layouts equals each layout, namely itself.
			EXPECT_EQ(layoutOf(all[i]) == layoutOf(all[j]), i == j) << describe(all[i]) << " vs " << describe(all[j]);
			EXPECT_EQ(layoutOf(all[i]) != layoutOf(all[j]), i != j);
			EXPECT_EQ(layoutOf(all[i]).equals(layoutOf(all[j])), i == j);
		}
}

TEST(ChannelDataLayout, AbsentAxisHasNoMemoryAxis)
{
	// Only reachable through the constructor: configure refuses such layouts.
	const ChannelDataLayout odd(Axis::Channels, Axis::Channels, Axis::SlowTime);
	EXPECT_EQ(odd.channelsAxisIndex(), 0);
	// A semantic axis that appears nowhere in the layout reports 3, one past the last memory axis.
	EXPECT_EQ(odd.fastTimeAxisIndex(), 3);
	EXPECT_EQ(odd.slowTimeAxisIndex(), 2);
	// The sample count has nowhere to go; nothing is written out of bounds.
	EXPECT_EQ(odd.packVec(4, 5, 6), Eigen::Vector3i(4, 0, 6));
	// Unpacking yields 0 for the absent axis.
	EXPECT_EQ(odd.unpackVec(Eigen::Vector3i(4, 5, 6)), std::make_tuple(4, 0, 6));
}

TEST(ChannelDataLayout, ConfigureTakesPermutations)
{
	for (const auto& axes : permutations())
	{
		LogCapture log;
		// Starts from a non-default layout so that configuring the default triple has something to
		// change.
		ChannelDataLayout layout(Axis::SlowTime, Axis::Channels, Axis::FastTime);
		Properties p = withAxisSemantics(describe(axes));
		layout.configure(&p);
		EXPECT_EQ(layout, layoutOf(axes)) << describe(axes);
		// Valid text logs nothing.
		EXPECT_EQ(log.count(), 0);
	}
}

TEST(ChannelDataLayout, ConfigureKeepsLayoutOnBadValues)
{
	const ChannelDataLayout before(Axis::FastTime, Axis::SlowTime, Axis::Channels);
	struct Case
	{
		const char* text;  // nullptr: no key at all
		const char* error;  // nullptr: ignored silently
	};
	// Text that is not exactly three integers is ignored silently. This covers a missing key, too
	// few values, too many values, empty text and non-numbers. Three integers that are not a
	// permutation log one error, and the layout is kept in every case.
	const Case cases[] = {
	    {nullptr, nullptr},
	    {"0 1", nullptr},
	    {"0 1 2 0", nullptr},
	    {"", nullptr},
	    {"x y z", nullptr},
	    {"0 0 1",
	     "Invalid axisSemantics (0, 0, 1) during configure: expected each of 0 (channels), 1 (fast time) and 2 (slow "
	     "time) exactly once; the layout is kept"},
	    {"0 1 3",
	     "Invalid axisSemantics (0, 1, 3) during configure: expected each of 0 (channels), 1 (fast time) and 2 (slow "
	     "time) exactly once; the layout is kept"},
	    {"-1 1 2",
	     "Invalid axisSemantics (-1, 1, 2) during configure: expected each of 0 (channels), 1 (fast time) and 2 (slow "
	     "time) exactly once; the layout is kept"},
	};
	for (const Case& c : cases)
	{
		const std::string name = c.text ? c.text : "(missing)";
		Properties p;
		if (c.text)
			p.setParam("axisSemantics", std::string(c.text));
		LogCapture log;
		ChannelDataLayout layout = before;
		layout.configure(&p);
		EXPECT_EQ(layout, before) << name;
		if (c.error)
		{
			EXPECT_TRUE(log.contains(Log::Error, "ChannelDataLayout", c.error)) << name;
			EXPECT_EQ(log.count(), 1) << name;
		}
		else
			EXPECT_EQ(log.count(), 0) << name;
	}

	ChannelDataLayout layout = before;
	layout.configure(nullptr);
	// A null Properties pointer is a no-op for both configure and configuration.
	layout.configuration(nullptr);
	EXPECT_EQ(layout, before);
}

TEST(ChannelDataLayout, ConfigurationWritesThreeInts)
{
	Properties p;
	ChannelDataLayout(Axis::SlowTime, Axis::Channels, Axis::FastTime).configuration(&p);
	// Only this one key is written.
	EXPECT_EQ(p.paramKeys(), std::vector<std::string>{"axisSemantics"});
	std::vector<int> values;
	EXPECT_TRUE(p.param("axisSemantics", values));
	// The layout (SlowTime, Channels, FastTime) is written as its enum numbers 2, 0, 1.
	EXPECT_EQ(values, (std::vector<int>{2, 0, 1}));
}

TEST(ChannelDataLayout, PersistenceRoundTripThroughXml)
{
	for (const auto& axes : permutations())
	{
		const ChannelDataLayout layout = layoutOf(axes);
		Properties p;
		layout.configuration(&p);
		std::string error;
		const auto back = Properties::fromXml(p.toXml(), &error);
		ASSERT_TRUE(back) << error;
		// Start away from the saved layout so that a silent failure shows.
		ChannelDataLayout restored = layout == ChannelDataLayout() ? ChannelDataLayout(Axis::SlowTime, Axis::FastTime, Axis::Channels)
		                                                          : ChannelDataLayout();
		restored.configure(back.get());
		EXPECT_EQ(restored, layout) << describe(axes);
	}
}

TEST(ChannelDataLayout, CopiesAndClones)
{
	const ChannelDataLayout layout(Axis::FastTime, Axis::Channels, Axis::SlowTime);
	// Copy construction, assignment and clone must all compare equal to the source.
	ChannelDataLayout copy(layout);
	EXPECT_EQ(copy, layout);
	ChannelDataLayout assigned;
	assigned = layout;
	EXPECT_EQ(assigned, layout);
	const auto clone = layout.clone();
	EXPECT_EQ(clone->id(), "ChannelDataLayout");
	EXPECT_TRUE(clone->equals(layout));
}
