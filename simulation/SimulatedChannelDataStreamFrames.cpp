// The simulated stream's frames: pacing and emission, the pulses and their locations, and the
// building of one frame.
#include "simulation/SimulatedChannelDataStream.h"

#include "model/ChannelData.h"
#include "processing/gpu/LaunchConfiguration.h"
#include "simulation/FrameImageMath.h"
#include "simulation/FramePacing.h"
#include "simulation/Messages.h"
#include "simulation/PulseLocations.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/Lib/ImageProcessing.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStreamData.h>

#include <chrono>
#include <cmath>
#include <exception>

namespace Velquari::US
{
	namespace
	{
		namespace messages = Simulation::messages;
		constexpr const char* kCategory = SimulatedChannelDataStream::kLogCategory;

		using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
	}

	// The next call is due one frame period after this one began, so time spent rebuilding and
	// emitting is taken out of the wait instead of added to it.
	Stream::WorkContinuation SimulatedChannelDataStream::doWork()
	{
		const double rate = m_targetFrameRate.load();
		// The period's value is read as 100 ns ticks: 333,333 of them would put the next call 33.3
		// ms after this one began.
		const auto due = std::chrono::steady_clock::now() + Ticks(Simulation::framePeriodTicks(rate));
		auto data = std::make_shared<ImageStreamData>(this);
		{
			// One hold covers the rebuild and the cloning, so no setter can change the frames
			// between the two.
			std::lock_guard<std::mutex> lock(dataMutex());
			rebuildIfRequired();
			auto set = std::make_shared<SharedImageSet>();
			for (auto& frame : frameClones())
				set->add(std::move(frame));
			// The kind its images make (2 for one 3-D frame, 4 for several): processing accepts
			// channel-data sets by it, and a set of kind 0 would be refused downstream.
			set->setKind(set->kindOfImages());
			set->setModality(kModality);
			data->setImageSet(std::move(set));
			data->setTimestampArrival(StreamData::steadyNowNs());
			// The device clock is kept in ms as a double and truncated to whole ms for the
			// timestamp.
			data->setTimestampDevice(std::uint64_t(m_deviceTime));
		}
		// Nothing is emitted when no frame exists, for instance with an empty sequence, or when
		// each frame failed or is waiting for SIMUS echoes.
		if (data->size() > 0)
		{
			try
			{
				// An exception from a receiver is logged and the worker keeps its pace, so one
				// failing consumer does not end the stream.
				emitData(std::move(data));
			}
			catch (const std::exception& e)
			{
				Log::write(Log::Error, kCategory, messages::emissionFailed, e.what());
			}
		}
		// The clock advances even for a step that emitted nothing, so device timestamps keep the
		// nominal frame spacing.
		m_deviceTime += Simulation::deviceTimeStepMs(rate);
		return WorkContinuation::at(due);
	}

	// One step like `doWork`, but with no pacing, no device clock and no emission; each frame's
	// components are returned as a separate list beside its image.
	std::vector<SimulatedChannelDataStream::Acquisition> SimulatedChannelDataStream::getNextAcquisition()
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		rebuildIfRequired();
		std::vector<Acquisition> acquisitions;
		for (auto& frame : frameClones())
		{
			DataComponentList components = frame->components();
			acquisitions.emplace_back(std::make_unique<SharedImage>(*frame), std::move(components));
		}
		return acquisitions;
	}

	// Acquisitions whose frame is null are skipped, so an index into the result need not match an
	// acquisition index of the sequence.
	std::vector<std::shared_ptr<SharedImage>> SimulatedChannelDataStream::frameClones() const
	{
		std::vector<std::shared_ptr<SharedImage>> clones;
		for (const AcquisitionState& state : m_acquisitions)
		{
			if (!state.frame)
				continue;
			// A copy of its own: a receiver that writes its input in place must not change the stored
			// frame, which later emissions clone again.
			auto clone = state.frame->clone(false);
			clone->setModality(kModality);
			clone->components() = state.components;
			clones.push_back(std::move(clone));
		}
		return clones;
	}

	// With noise above 0, every step rebuilds all frames so each gets fresh noise; without noise,
	// the stored frames are sent again until a setting raises the flag.
	bool SimulatedChannelDataStream::updateRequired() const { return m_updateFlag || m_noiseAmplitude.load() > 0.0; }

	void SimulatedChannelDataStream::rebuildIfRequired()
	{
		if (!updateRequired())
			return;
		// The counter goes up before the build, so `fillWithNoise` gets a new value on every
		// rebuild, even after one that failed.
		++m_frameCounter;
		try
		{
			updateImages();
			// Cleared on success, so a failure that returns after a good frame is logged again.
			m_lastFailure.clear();
		}
		catch (const std::exception& e)
		{
			// One failing frame must not end the stream; a failure that repeats is logged once.
			if (m_lastFailure != e.what())
				Log::write(Log::Error, kCategory, messages::frameFailed, e.what());
			m_lastFailure = e.what();
		}
	}

	// Frames are dropped first: if a throw stops the loop partway, the acquisitions not yet
	// reached have no frame and are left out, instead of showing a stale one.
	void SimulatedChannelDataStream::updateImages()
	{
		for (AcquisitionState& state : m_acquisitions)
			state.frame.reset();
		updateWaveforms();
		for (int i = 0; i < int(m_acquisitions.size()); ++i)
			updateImage(i);
	}

	// The pulse trains depend on the flagged settings and not on the noise, so rebuilds for noise
	// alone reuse them. The flag is cleared only after both passes, so a throw leaves it set and
	// the next step tries again.
	void SimulatedChannelDataStream::updateWaveforms()
	{
		if (!m_updateFlag)
			return;
		for (AcquisitionState& state : m_acquisitions)
			state.transmit.reset();
		if (m_transmitAmplitude.load() > 0.0)
			for (int i = 0; i < int(m_acquisitions.size()); ++i)
				updateTransmitWaveform(i);
		for (AcquisitionState& state : m_acquisitions)
			state.echo.reset();
		// With SIMUS on, `addEchoes` takes the echoes from `simusEchoes`, so no simple trains are
		// built.
		if (m_echoAmplitude.load() > 0.0 && !m_useSimus.load())
			for (int i = 0; i < int(m_acquisitions.size()); ++i)
				updateSimpleScatteredWaveform(i);
		m_updateFlag = false;
	}

	void SimulatedChannelDataStream::updateTransmitWaveform(int i)
	{
		// The first event's frequencies and pulse length stand for every event of the acquisition.
		const FrameAcquisition acquisition = m_sequence.effectiveFrameAcquisition(i);
		if (acquisition.events().empty())
			return;
		const PulseEchoEvent& first = acquisition.events().front();
		if (!Simulation::hasValidFrequencies(first))
		{
			Log::write(Log::Error, kCategory, messages::invalidFrequencies, first.receive.samplingFrequency,
			           first.transmit.pulseFrequency);
			return;
		}
		const auto shape = Simulation::frameShape(acquisition);
		const int length = Simulation::pulseSampleCount(first);
		const double amplitude = m_transmitAmplitude.load();
		// A missing shape, a pulse of no samples or an amplitude that is not finite leaves the
		// acquisition without a transmit train, and nothing is logged.
		if (!shape || length < 1 || !std::isfinite(amplitude))
			return;
		auto train = std::make_unique<Simulation::PulseTrain>();
		train->locations = Simulation::transmitPulseLocations(acquisition, *shape, length);
		train->pulse = Simulation::makePulse(first.receive.samplingFrequency, first.transmit.pulseFrequency, length,
		                                     amplitude);
		m_acquisitions[std::size_t(i)].transmit = std::move(train);
	}

	void SimulatedChannelDataStream::updateSimpleScatteredWaveform(int i)
	{
		const FrameAcquisition acquisition = m_sequence.effectiveFrameAcquisition(i);
		if (acquisition.events().empty() || !Simulation::hasValidFrequencies(acquisition.events().front()))
			return;
		const PulseEchoEvent& first = acquisition.events().front();
		const auto shape = Simulation::frameShape(acquisition);
		const int length = Simulation::pulseSampleCount(first);
		const double amplitude = m_echoAmplitude.load();
		if (!shape || length < 1 || !std::isfinite(amplitude))
			return;
		// With no pulses, for instance a phantom without scatterers, there is no echo train, and
		// the frame carries only noise and transmit.
		const std::int64_t pulses = Simulation::echoPulsesPerTrace(acquisition, m_scatterers.size());
		if (pulses == 0)
			return;
		const std::int64_t entries = Simulation::locationCount(*shape, pulses);
		// The location count, from the frame shape and the pulses per trace, is capped: over the
		// cap the acquisition gets no echoes, and the error is logged.
		if (entries > Simulation::kMaximumPulseLocations)
		{
			Log::write(Log::Error, kCategory, messages::tooManyEchoPulses, i, entries, Simulation::kMaximumPulseLocations);
			return;
		}
		auto train = std::make_unique<Simulation::PulseTrain>();
		// Each event's start time, together with the phantom motion in mm/s, gives that event's
		// scatterer displacement, so echoes move from event to event within one frame.
		const auto displacements = Simulation::eventDisplacements(computePerEventStartTimes(i), m_phantomMotion);
		train->locations = Simulation::echoPulseLocations(acquisition, *shape, length, m_scatterers, displacements);
		train->pulse = Simulation::makePulse(first.receive.samplingFrequency, first.transmit.pulseFrequency, length,
		                                     amplitude);
		m_acquisitions[std::size_t(i)].echo = std::move(train);
	}

	void SimulatedChannelDataStream::addEchoes(int i, SharedImage& frame, int height)
	{
		AcquisitionState& state = m_acquisitions[std::size_t(i)];
		if (!m_useSimus.load())
		{
			if (state.echo)
				Simulation::overlayPulses(*m_program, frame, *state.echo);
			return;
		}
		// Not null here: `updateImage` returns before this call when SIMUS is on and its echoes
		// are missing.
		SharedImage& echoes = *state.simusEchoes;
		const ImageDescriptor d = echoes.descriptor();
		// The SIMUS result is padded with zeros or cropped to the frame's sample count and stored
		// back, so later frames skip this step. For instance, 1800 rows against 2000 samples gain
		// 200 zero rows.
		if (d.height < height)
			echoes.assign(ImageProcessing::createPadded(echoes.mem(), ImageProcessing::PaddingMode::Zero,
			                                            Eigen::Vector3i::Zero(), Eigen::Vector3i(0, height - d.height, 0)));
		else if (d.height > height)
			echoes.assign(ImageProcessing::createCropped(echoes.mem(), Eigen::Vector3i::Zero(),
			                                             Eigen::Vector3i(d.width, height, d.slices)));
		Simulation::addScaledEchoes(frame, echoes, float(m_echoAmplitude.load()));
	}

	void SimulatedChannelDataStream::updateImage(int i)
	{
		AcquisitionState& state = m_acquisitions[std::size_t(i)];
		state.frame.reset();
		const FrameAcquisition acquisition = m_sequence.effectiveFrameAcquisition(i);
		const auto shape = Simulation::frameShape(acquisition);
		if (!shape || (m_useSimus.load() && !state.simusEchoes))
			return;

		// Built in the default layout; it is permuted to the configured layout only after all
		// overlays are added.
		const ImageDescriptor descriptor(m_pixelType.load(), shape->channels, shape->samples, shape->events);
		auto frame = std::make_shared<SharedImage>(MemImage::create(descriptor));
		Simulation::fillWithNoise(*frame, float(m_noiseAmplitude.load()), m_frameCounter);
		if (m_transmitAmplitude.load() > 0.0 && state.transmit)
			Simulation::overlayPulses(*m_program, *frame, *state.transmit);
		if (m_echoAmplitude.load() > 0.0)
			addEchoes(i, *frame, shape->samples);
		// The overlays write through GL compute passes; the barrier makes their writes visible
		// before the permutation and the host read.
		if (GL::ContextManager::hasCurrent())
			GL::memoryBarrier(GL::Barrier::All);
		if (m_layout != ChannelDataLayout())
			frame->assign(permuteChannelData(frame->mem(), ChannelDataLayout(), m_layout));
		// The host copy is read here, in the context that wrote the texture; consumers in other
		// contexts then never read a texture they have not fenced.
		frame->mem();
		GPU::ensureCudaContext();
		CUDA::DeviceBufferImage::keepForReading(*frame);
		// Stored only once complete, so `frameClones` never sees a half-built frame.
		state.frame = std::move(frame);
	}
}
