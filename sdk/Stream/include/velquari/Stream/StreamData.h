#pragma once

#include <cstdint>

namespace Velquari
{
	class Stream;

	/// One item a stream emits on its data signal. Emitted as a shared pointer to const: once
	/// emitted it is never changed, so every slot may read it on any thread.
	class StreamData
	{
	public:
		/// `stream` names the emitter for identification only; the data may outlive it.
		explicit StreamData(const Stream* stream = nullptr) : m_stream(stream) {}
		virtual ~StreamData() = default;

		/// The emitting stream, for comparison only (never dereference: it may be gone).
		const Stream* stream() const { return m_stream; }

		/// The device's own time stamp of the data (device clock, ticks of the device's choosing).
		std::uint64_t timestampDevice() const { return m_timestampDevice; }
		void setTimestampDevice(std::uint64_t t) { m_timestampDevice = t; }
		/// When the data arrived on the host (ns of the steady clock; see `steadyNowNs`).
		std::uint64_t timestampArrival() const { return m_timestampArrival; }
		void setTimestampArrival(std::uint64_t t) { m_timestampArrival = t; }

		/// The steady clock now, in ns since its epoch: the unit of arrival time stamps.
		static std::uint64_t steadyNowNs();

	private:
		const Stream* m_stream;
		std::uint64_t m_timestampDevice = 0;
		std::uint64_t m_timestampArrival = 0;
	};
}
