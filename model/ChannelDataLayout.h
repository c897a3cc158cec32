#pragma once

#include <velquari/Lib/DataComponent.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <tuple>

namespace Velquari::US
{
	/// Which semantic axis of channel data each memory axis (x, y, z) of an image holds.
	/// Default: channels on x, fast time (samples) on y, slow time (events) on z.
	class ChannelDataLayout : public DataComponent<ChannelDataLayout>
	{
	public:
		enum class Axis : std::int32_t
		{
			Channels = 0,
			FastTime = 1,
			SlowTime = 2
		};

		ChannelDataLayout() = default;
		/// The semantics of memory axes 0, 1 and 2.
		ChannelDataLayout(Axis x, Axis y, Axis z);
		ChannelDataLayout(const ChannelDataLayout&) = default;
		ChannelDataLayout(ChannelDataLayout&&) = default;
		ChannelDataLayout& operator=(const ChannelDataLayout&) = default;
		ChannelDataLayout& operator=(ChannelDataLayout&&) = default;
		~ChannelDataLayout() override = default;

		/// The semantic axis of memory axis 0 to 2.
		Axis axisSemantics(int memoryAxis) const { return m_axisSemantics[std::size_t(memoryAxis)]; }
		/// The first memory axis holding `axis`, or 3 when none does.
		int axisIndex(Axis axis) const;
		int channelsAxisIndex() const { return axisIndex(Axis::Channels); }
		int fastTimeAxisIndex() const { return axisIndex(Axis::FastTime); }
		int slowTimeAxisIndex() const { return axisIndex(Axis::SlowTime); }

		/// Semantic (channel, sample, event) -> memory-axis order.
		Eigen::Vector3i packVec(int channel, int sample, int event) const;
		/// Memory-axis order -> (channel, sample, event).
		std::tuple<int, int, int> unpackVec(const Eigen::Vector3i& v) const;

		/// "axisSemantics": three ints. `configure` ignores another count silently, and logs and
		/// refuses three values that are not a permutation of 0, 1, 2; the layout then keeps its values.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		std::string id() const override { return "ChannelDataLayout"; }

		bool operator==(const ChannelDataLayout& other) const { return m_axisSemantics == other.m_axisSemantics; }
		bool operator!=(const ChannelDataLayout& other) const { return !(*this == other); }

	private:
		std::array<Axis, 3> m_axisSemantics{Axis::Channels, Axis::FastTime, Axis::SlowTime};
	};
}
