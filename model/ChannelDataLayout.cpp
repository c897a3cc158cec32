/*
 * Maps the three semantic axes of channel data onto the x, y and z memory axes of an image, and
 * translates extents between semantic order and memory order. It reads and writes the mapping as
 * an "axisSemantics" list of three ints in memory-axis order, refusing lists that are not a
 * permutation.
 */
#include "model/ChannelDataLayout.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>

#include <vector>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kCategory = "ChannelDataLayout";
		constexpr const char* kKeyAxisSemantics = "axisSemantics";

		constexpr const char* kNotAPermutation =
		    "Invalid axisSemantics ({}, {}, {}) during configure: expected each of 0 (channels), 1 (fast time) and "
		    "2 (slow time) exactly once; the layout is kept";

		constexpr int kNoMemoryAxis = 3;

		bool isPermutation(const std::vector<int>& values)
		{
			// Rejects values outside 0 to 2 and repeats; the caller has already ensured exactly
			// three values, so passing means a permutation.
			bool seen[3] = {false, false, false};
			for (int v : values)
			{
				if (v < 0 || v > 2 || seen[v])
					return false;
				seen[v] = true;
			}
			return true;
		}
	}

	ChannelDataLayout::ChannelDataLayout(Axis x, Axis y, Axis z) : m_axisSemantics{x, y, z} {}

	int ChannelDataLayout::axisIndex(Axis axis) const
	{
		for (int i = 0; i < 3; ++i)
			if (m_axisSemantics[std::size_t(i)] == axis)
				return i;
		// 3 marks a semantic axis that no memory axis holds; packVec and unpackVec test for it
		// before indexing.
		return kNoMemoryAxis;
	}

	Eigen::Vector3i ChannelDataLayout::packVec(int channel, int sample, int event) const
	{
		// A layout that is no permutation has no memory axis for some semantic axis: that value is dropped
		// rather than written out of bounds.
		Eigen::Vector3i v = Eigen::Vector3i::Zero();
		const auto put = [&v](int index, int value) {
			if (index < kNoMemoryAxis)
				v[index] = value;
		};
		// Example: layout (fast time, channels, slow time) packs (128, 2000, 10) as (2000, 128,
		// 10), and unpackVec turns it back.
		put(channelsAxisIndex(), channel);
		put(fastTimeAxisIndex(), sample);
		put(slowTimeAxisIndex(), event);
		return v;
	}

	std::tuple<int, int, int> ChannelDataLayout::unpackVec(const Eigen::Vector3i& v) const
	{
		const auto get = [&v](int index) { return index < kNoMemoryAxis ? v[index] : 0; };
		return {get(channelsAxisIndex()), get(fastTimeAxisIndex()), get(slowTimeAxisIndex())};
	}

	void ChannelDataLayout::configure(const Properties* p)
	{
		if (!p)
			return;
		std::vector<int> values;
		// A missing or unreadable key, or a count other than three, leaves the layout as it was
		// without a log.
		if (!p->param(kKeyAxisSemantics, values) || values.size() != 3)
			return;
		if (!isPermutation(values))
		{
			Log::write(Log::Error, kCategory, kNotAPermutation, values[0], values[1], values[2]);
			return;
		}
		for (std::size_t i = 0; i < 3; ++i)
			m_axisSemantics[i] = Axis(values[i]);
	}

	void ChannelDataLayout::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam(kKeyAxisSemantics, std::vector<int>{int(m_axisSemantics[0]), int(m_axisSemantics[1]),
		                                                int(m_axisSemantics[2])});
	}
}
