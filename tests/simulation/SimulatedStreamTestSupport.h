#pragma once

// A simulated stream for tests (doWork callable, SIMUS echoes replaceable), an emission recorder,
// and the frame the stream must build from the independent pulse starts of SimulationTestSupport.h.
#include "SimulationTestSupport.h"

#include "simulation/SimulatedChannelDataStream.h"

#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStreamData.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Velquari::US::Testing
{
	class TestSimulatedStream : public SimulatedChannelDataStream
	{
	public:
		using Echoes = std::function<std::unique_ptr<SharedImage>(const FrameAcquisition&)>;
		using SimulatedChannelDataStream::doWork;

		/// Replaces SIMUS: its result is taken as the echoes of each acquisition.
		void setEchoes(Echoes echoes) { m_echoes = std::move(echoes); }

	protected:
		std::unique_ptr<SharedImage> simulateEchoes(const FrameAcquisition& acquisition, const ChannelDataLayout& layout,
		                                            const std::vector<Eigen::Vector3d>& scatterers,
		                                            const std::vector<Eigen::Vector3d>& offsets, bool useCache) override
		{
			if (m_echoes)
				return m_echoes(acquisition);
			return SimulatedChannelDataStream::simulateEchoes(acquisition, layout, scatterers, offsets, useCache);
		}

	private:
		Echoes m_echoes;
	};

	/// Keeps every item a stream emits.
	class EmissionRecorder
	{
	public:
		explicit EmissionRecorder(Stream& stream)
		{
			m_connection = stream.dataSignal.connect([this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_items.push_back(std::dynamic_pointer_cast<const ImageStreamData>(data));
			});
		}
		~EmissionRecorder() { m_connection->disconnect(); }

		std::vector<std::shared_ptr<const ImageStreamData>> items() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_items;
		}
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_items.size();
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<std::shared_ptr<const ImageStreamData>> m_items;
		SignalConnectionPtr m_connection;
	};

	/// A sequence of one acquisition.
	inline AcquisitionSequence sequenceOf(const FrameAcquisition& acquisition)
	{
		return AcquisitionSequence(std::vector<FrameAcquisition>{acquisition});
	}

	/// The pulse of the stream: amplitude x sin(2 pi f0 n / fs), in double.
	inline std::vector<double> referencePulse(const PulseEchoEvent& first, double amplitude)
	{
		const double fs = first.receive.samplingFrequency;
		const double f0 = first.transmit.pulseFrequency;
		const int length = int(std::round(fs / f0 * first.transmit.pulseLength));
		std::vector<double> pulse;
		for (int n = 0; n < length; ++n)
			pulse.push_back(amplitude * std::sin(2 * 3.14159265358979323846 * f0 * n / fs));
		return pulse;
	}

	/// Adds `pulse` at every start of `starts` (P per channel and event) to `frame` [R][H][N].
	inline void addReferencePulses(std::vector<double>& frame, int channels, int samples,
	                               const std::vector<std::int32_t>& starts, std::size_t perTrace,
	                               const std::vector<double>& pulse)
	{
		for (std::size_t i = 0; i < starts.size(); ++i)
		{
			if (starts[i] == kNone)
				continue;
			const std::size_t trace = i / perTrace;
			const std::size_t channel = trace % std::size_t(channels);
			const std::size_t event = trace / std::size_t(channels);
			for (std::size_t n = 0; n < pulse.size(); ++n)
			{
				const long long y = starts[i] + (long long)n;
				if (y >= 0 && y < samples)
					frame[(event * std::size_t(samples) + std::size_t(y)) * std::size_t(channels) + channel] += pulse[n];
			}
		}
	}

	/// The noise-free frame [R][H][N] of a point phantom without motion: the transmit pulse on the
	/// transmitting channels and one echo per scatterer and transmit element.
	inline std::vector<double> referenceFrame(const FrameAcquisition& acquisition,
	                                          const std::vector<Eigen::Vector3d>& scatterers, double transmitAmplitude,
	                                          double echoAmplitude)
	{
		const PulseEchoEvent& first = acquisition.events()[0];
		const int channels = first.receive.apertureLast - first.receive.apertureFirst + 1;
		const int samples = int(first.receive.samplingFrequency * first.receive.endTime);
		const int events = int(acquisition.events().size());
		const int transmitters = first.transmit.apertureLast - first.transmit.apertureFirst + 1;
		const auto transmitPulse = referencePulse(first, transmitAmplitude);
		const auto echoPulse = referencePulse(first, echoAmplitude);
		const int length = int(transmitPulse.size());
		std::vector<double> frame(std::size_t(channels) * std::size_t(samples) * std::size_t(events), 0.0);
		addReferencePulses(frame, channels, samples, referenceTransmitStarts(acquisition, channels, samples, length), 1,
		                   transmitPulse);
		const std::vector<Eigen::Vector3d> still(std::size_t(events), Eigen::Vector3d::Zero());
		addReferencePulses(frame, channels, samples,
		                   referenceEchoStarts(acquisition, channels, samples, length, scatterers, still, transmitters),
		                   scatterers.size() * std::size_t(transmitters), echoPulse);
		return frame;
	}
}
