// The simulated stream's settings, configuration, sequence and SIMUS echoes.
#include "simulation/SimulatedChannelDataStream.h"

#include "simulation/FramePacing.h"
#include "simulation/Messages.h"
#include "simulation/PulseLocations.h"

#include "model/SequenceFootprint.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace Velquari::US
{
	namespace
	{
		namespace Key
		{
			// Names under which `configure` reads and `configuration` writes each setting;
			// `sequence` and `channelDataLayout` name groups of sub-properties rather than single
			// values.
			constexpr const char* useSimus = "useSIMUS";
			constexpr const char* cacheSimusEchoes = "cacheSIMUSechos";
			constexpr const char* pixelType = "pixelType";
			constexpr const char* targetFrameRate = "targetFrameRate";
			constexpr const char* echoAmplitude = "echoAmplitude";
			constexpr const char* transmitAmplitude = "transmitAmplitude";
			constexpr const char* noiseAmplitude = "noiseAmplitude";
			constexpr const char* phantomOrigin = "phantomOrigin";
			constexpr const char* phantomType = "phantomType";
			constexpr const char* sequence = "sequence";
			constexpr const char* channelDataLayout = "channelDataLayout";
			constexpr const char* simusTimeLimit = "simusTimeLimit";
		}

		// Rejects NaN, both infinities, zero and negative values: 0.0 or -1 is refused, 0.5 is
		// accepted.
		bool isValidTimeLimit(double seconds) { return std::isfinite(seconds) && seconds > 0.0; }

		namespace messages = Simulation::messages;
		constexpr const char* kCategory = SimulatedChannelDataStream::kLogCategory;

		// The visitor does nothing, so only the return value of `visitPixelType` counts here:
		// whether it has a type for this code.
		bool isSupportedPixelType(int pixelType)
		{
			return visitPixelType(pixelType, [](auto) {});
		}

		/// Bytes of one sample of `pixelType` (a supported one).
		int pixelBytes(int pixelType)
		{
			// Stays 0 when `visitPixelType` does not call the visitor, so callers pass only codes
			// that `isSupportedPixelType` accepts.
			int bytes = 0;
			visitPixelType(pixelType, [&bytes](auto tag) { bytes = int(sizeof(typename decltype(tag)::type)); });
			return bytes;
		}

		// An inclusive range: first 10 and last 41 give 32 elements. A reversed range gives 0, so
		// two reversed apertures compare as equal.
		int apertureSize(std::int32_t first, std::int32_t last) { return last >= first ? last - first + 1 : 0; }

		/// Whether an event differs from the first in frame size, pulse or sampling (NaN differs).
		bool differs(const PulseEchoEvent& a, const PulseEchoEvent& first)
		{
			// Apertures are compared by size only, so an event whose aperture is shifted but just
			// as wide does not count as differing.
			return apertureSize(a.receive.apertureFirst, a.receive.apertureLast) !=
			           apertureSize(first.receive.apertureFirst, first.receive.apertureLast) ||
			       apertureSize(a.transmit.apertureFirst, a.transmit.apertureLast) !=
			           apertureSize(first.transmit.apertureFirst, first.transmit.apertureLast) ||
			       !(a.transmit.pulseFrequency == first.transmit.pulseFrequency) ||
			       !(a.transmit.pulseLength == first.transmit.pulseLength) ||
			       !(a.receive.samplingFrequency == first.receive.samplingFrequency) ||
			       !(a.receive.endTime == first.receive.endTime);
		}

		/// A copy of `sequence`; the copy constructor refuses empty sequences, which the stream holds
		/// until it is given one.
		AcquisitionSequence copyOf(const AcquisitionSequence& sequence)
		{
			return sequence.numFrameAcquisitions() == 0 ? AcquisitionSequence() : AcquisitionSequence(sequence);
		}

		// Reads into a plain local copy because `param` writes through a reference. The atomic
		// changes only when the key is present, and the value is stored without any range check.
		template <class T>
		void readKey(const Properties& p, const char* key, std::atomic<T>& value)
		{
			T read = value.load();
			if (p.param(key, read))
				value.store(read);
		}
	}

	// The scatterers are computed under the data mutex before any sequence arrives, because
	// `acceptSequence` counts them for its memory budget check.
	SimulatedChannelDataStream::SimulatedChannelDataStream()
	    : ImageStream(kStreamName), m_simus(std::make_unique<SimusContext>()),
	      m_program(Simulation::createAddWaveformsProgram())
	{
		setModality(kModality);
		setKind(kKind);
		std::lock_guard<std::mutex> lock(dataMutex());
		updateScatterers();
	}

	// Closes the stream first. Then, only if a GL context is current, it waits for its queued
	// commands, and it releases the SIMUS context before the other members are destroyed.
	SimulatedChannelDataStream::~SimulatedChannelDataStream()
	{
		close();
		if (GL::ContextManager::hasCurrent())
			GL::finish();
		m_simus.reset();
	}

	// 0 until a sequence has been accepted.
	int SimulatedChannelDataStream::size() const
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		return m_sequence.numFrameAcquisitions();
	}

	// Goes through `copyOf` because the stored sequence is empty until one is accepted.
	AcquisitionSequence SimulatedChannelDataStream::acquisitionSequence() const
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		return copyOf(m_sequence);
	}

	ChannelDataLayout SimulatedChannelDataStream::channelDataLayout() const
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		return m_layout;
	}

	Eigen::Vector3d SimulatedChannelDataStream::phantomOrigin() const
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		return m_phantomOrigin;
	}

	Eigen::Vector3d SimulatedChannelDataStream::interEventPhantomMotion() const
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		return m_phantomMotion;
	}

	void SimulatedChannelDataStream::setTargetFrameRate(double framesPerSecond)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		if (!Simulation::isValidFrameRate(framesPerSecond))
		{
			// Logs the refused rate together with the one that is kept.
			Log::write(Log::Error, kCategory, messages::invalidFrameRate, framesPerSecond, m_targetFrameRate.load());
			return;
		}
		m_targetFrameRate.store(framesPerSecond);
	}

	double SimulatedChannelDataStream::simusTimeLimit() const
	{
		return m_simus->timeLimit();
	}

	// Takes no data mutex; the value is kept only in the SIMUS context.
	void SimulatedChannelDataStream::setSimusTimeLimit(double seconds)
	{
		if (!isValidTimeLimit(seconds))
		{
			Log::write(Log::Error, kCategory, messages::invalidSimusTimeLimit, seconds, m_simus->timeLimit());
			return;
		}
		m_simus->setTimeLimit(seconds);
	}

	// Unlike `setTransmitAmplitude`, this sets no update flag.
	void SimulatedChannelDataStream::setEchoAmplitude(double amplitude)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		m_echoAmplitude.store(amplitude);
	}

	void SimulatedChannelDataStream::setNoiseAmplitude(double amplitude)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		m_noiseAmplitude.store(amplitude);
	}

	void SimulatedChannelDataStream::setTransmitAmplitude(double amplitude)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		m_transmitAmplitude.store(amplitude);
		// Together with the pixel, phantom, layout and sequence setters, marks the stream for an
		// update.
		m_updateFlag = true;
	}

	// Checked in this order: first the type must be known, then the frames of the current sequence
	// and phantom must fit in the budget with it. A refusal keeps the previous type.
	void SimulatedChannelDataStream::setPixelType(int pixelType)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		if (!isSupportedPixelType(pixelType))
		{
			Log::write(Log::Error, kCategory, messages::unsupportedPixelType, pixelType, m_pixelType.load());
			return;
		}
		if (const std::optional<std::string> refusal = budgetRefusal(pixelType, m_phantomType.load()))
		{
			Log::write(Log::Error, kCategory, messages::pixelTypeOverBudget, pixelType, *refusal, m_pixelType.load());
			return;
		}
		m_pixelType.store(pixelType);
		m_updateFlag = true;
	}

	void SimulatedChannelDataStream::setPhantomType(PhantomType type) { setPhantomType(int(type)); }

	// Checked against the current pixel type only. An accepted type recomputes the scatterers and
	// the SIMUS echoes through `phantomChanged`.
	void SimulatedChannelDataStream::setPhantomType(int type)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		if (const std::optional<std::string> refusal = budgetRefusal(m_pixelType.load(), type))
		{
			Log::write(Log::Error, kCategory, messages::phantomOverBudget, type, *refusal, m_phantomType.load());
			return;
		}
		m_phantomType.store(type);
		phantomChanged();
	}

	// Called with the data mutex held. With no sequence there is nothing to measure, so nothing is
	// refused. Otherwise the candidate phantom's scatterers are built only to count them.
	std::optional<std::string> SimulatedChannelDataStream::budgetRefusal(int pixelType, int phantomType) const
	{
		if (m_sequence.numFrameAcquisitions() == 0)
			return std::nullopt;
		const std::size_t scatterers = Simulation::phantomScatterers(phantomType, m_phantomOrigin).size();
		return streamingRefusal(m_sequence, pixelBytes(pixelType), int(scatterers));
	}

	void SimulatedChannelDataStream::setPhantomOrigin(const Eigen::Vector3d& origin)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		// The origin moves every scatterer, so scatterers and echoes are recomputed.
		m_phantomOrigin = origin;
		phantomChanged();
	}

	void SimulatedChannelDataStream::setInterEventPhantomMotion(const Eigen::Vector3d& motion)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		m_phantomMotion = motion;
		phantomChanged();
	}

	void SimulatedChannelDataStream::setUseSIMUS(bool on)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		m_useSimus.store(on);
		// Switching on simulates echoes for every acquisition; if any simulation fails,
		// `updateSimusData` turns the flag back off.
		updateSimusData();
		m_updateFlag = true;
	}

	void SimulatedChannelDataStream::setChannelDataLayout(const ChannelDataLayout& layout)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		m_layout = layout;
		// Each acquisition's component list gets its own copy of the new layout.
		for (AcquisitionState& state : m_acquisitions)
			state.components.addOrReplace(std::make_unique<ChannelDataLayout>(layout));
		updateSimusData();
		m_updateFlag = true;
	}

	// `acceptSequence` expects the data mutex to be held already; `configure` calls it under its
	// own lock.
	std::optional<std::string> SimulatedChannelDataStream::setAcquisitionSequence(const AcquisitionSequence& sequence)
	{
		std::lock_guard<std::mutex> lock(dataMutex());
		return acceptSequence(sequence);
	}

	// Returns no value when the sequence is taken, else the logged reason. Differing events only
	// log a warning: an acquisition mixing 64- and 128-channel events is still accepted.
	std::optional<std::string> SimulatedChannelDataStream::acceptSequence(const AcquisitionSequence& sequence)
	{
		const auto refuse = [](std::string reason) {
			Log::write(Log::Error, kCategory, "{}", reason);
			return std::optional<std::string>(std::move(reason));
		};
		if (sequence.numFrameAcquisitions() == 0)
			return refuse(messages::noFrameAcquisition);
		const auto& acquisitions = sequence.frameAcquisitions();
		for (std::size_t i = 0; i < acquisitions.size(); ++i)
			if (acquisitions[i].events().empty())
				return refuse(fmt::format(messages::noEvents, i));
		// The `break` limits the warning to one per acquisition.
		for (std::size_t i = 0; i < acquisitions.size(); ++i)
		{
			const auto& events = acquisitions[i].events();
			for (const PulseEchoEvent& event : events)
				if (differs(event, events.front()))
				{
					Log::write(Log::Warning, kCategory, "{}", messages::inconsistentEvents);
					break;
				}
		}
		// A sequence that can never give a frame, or whose frames would not fit in memory, is
		// refused at once rather than streamed into a stall.
		if (std::optional<std::string> refusal =
		        streamingRefusal(sequence, pixelBytes(m_pixelType.load()), int(m_scatterers.size())))
			return refuse(std::move(*refusal));

		m_sequence = sequence;
		m_acquisitions.clear();
		// Clearing before resizing starts every state fresh, so no echoes or components from the
		// previous sequence survive at a reused index.
		m_acquisitions.resize(std::size_t(m_sequence.numFrameAcquisitions()));
		for (int i = 0; i < m_sequence.numFrameAcquisitions(); ++i)
		{
			DataComponentList& components = m_acquisitions[std::size_t(i)].components;
			// Each list holds this acquisition as the sequence resolves it, plus empty geometry
			// and ultrasound metadata and the current layout.
			components.addOrReplace(std::make_unique<FrameAcquisition>(m_sequence.effectiveFrameAcquisition(i)));
			components.addOrReplace(std::make_unique<FrameGeometryMetadata>());
			components.addOrReplace(std::make_unique<UltrasoundMetadata>());
			components.addOrReplace(std::make_unique<ChannelDataLayout>(m_layout));
		}
		updateSimusData();
		m_updateFlag = true;
		return std::nullopt;
	}

	// A null pointer changes nothing. The pixel and phantom types are stored here without a budget
	// check; that check happens after the sequence has been handled.
	void SimulatedChannelDataStream::configure(const Properties* p)
	{
		if (!p)
			return;
		std::lock_guard<std::mutex> lock(dataMutex());
		readKey(*p, Key::useSimus, m_useSimus);
		readKey(*p, Key::cacheSimusEchoes, m_cacheSimusEchoes);
		// The pixel and phantom types are checked against the budget with the sequence below.
		const int pixelTypeBefore = m_pixelType.load();
		const int phantomTypeBefore = m_phantomType.load();
		int pixelType = m_pixelType.load();
		if (p->param(Key::pixelType, pixelType))
		{
			if (isSupportedPixelType(pixelType))
				m_pixelType.store(pixelType);
			else
				Log::write(Log::Error, kCategory, messages::unsupportedPixelType, pixelType, m_pixelType.load());
		}
		double rate = m_targetFrameRate.load();
		if (p->param(Key::targetFrameRate, rate))
		{
			if (Simulation::isValidFrameRate(rate))
				m_targetFrameRate.store(rate);
			else
				Log::write(Log::Error, kCategory, messages::invalidFrameRate, rate, m_targetFrameRate.load());
		}
		readKey(*p, Key::echoAmplitude, m_echoAmplitude);
		readKey(*p, Key::transmitAmplitude, m_transmitAmplitude);
		readKey(*p, Key::noiseAmplitude, m_noiseAmplitude);
		// Read straight into the member, since the origin is not atomic.
		p->param(Key::phantomOrigin, m_phantomOrigin);
		readKey(*p, Key::phantomType, m_phantomType);
		// Taken when given, but not saved: a run-time limit of the host, like the phantom's motion.
		double timeLimit = m_simus->timeLimit();
		if (p->param(Key::simusTimeLimit, timeLimit))
			setSimusTimeLimit(timeLimit);

		// The sequence is read into a copy: one that is refused leaves the stored one, which the
		// frames and component lists belong to.
		AcquisitionSequence sequence = copyOf(m_sequence);
		sequence.configure(p->subProperties(Key::sequence));
		// The layout is configured in place. It has no refusal path, so the component lists are
		// updated at once.
		m_layout.configure(p->subProperties(Key::channelDataLayout));
		for (AcquisitionState& state : m_acquisitions)
			state.components.addOrReplace(std::make_unique<ChannelDataLayout>(m_layout));
		m_updateFlag = true;
		// Must come before `acceptSequence`, whose budget check counts the scatterers of the newly
		// read phantom type and origin.
		updateScatterers();
		// An accepted sequence has already been checked against the new pixel type and scatterers
		// and has simulated its echoes, so nothing is left to do.
		if (!acceptSequence(sequence))
			return;
		// The stream keeps its sequence: types it cannot be streamed with are refused as the setters
		// refuse them.
		if (const std::optional<std::string> refusal = budgetRefusal(m_pixelType.load(), m_phantomType.load()))
		{
			// Only a type that actually changed is reported. Both are restored, and restoring an
			// unchanged one stores the same value again. The origin and layout read above are
			// kept.
			if (m_pixelType.load() != pixelTypeBefore)
				Log::write(Log::Error, kCategory, messages::pixelTypeOverBudget, m_pixelType.load(), *refusal,
				           pixelTypeBefore);
			if (m_phantomType.load() != phantomTypeBefore)
				Log::write(Log::Error, kCategory, messages::phantomOverBudget, m_phantomType.load(), *refusal,
				           phantomTypeBefore);
			m_pixelType.store(pixelTypeBefore);
			m_phantomType.store(phantomTypeBefore);
			// Rebuilds the scatterers for the restored phantom type.
			updateScatterers();
		}
		// Reached only when the sequence was refused. The layout, phantom or SIMUS flags may still
		// have changed, and `acceptSequence` did not simulate for them.
		updateSimusData();
	}

	// Writes every key except `simusTimeLimit`; the phantom's motion is not saved either.
	void SimulatedChannelDataStream::configuration(Properties* p) const
	{
		if (!p)
			return;
		std::lock_guard<std::mutex> lock(dataMutex());
		p->setParam(Key::useSimus, m_useSimus.load());
		p->setParam(Key::cacheSimusEchoes, m_cacheSimusEchoes.load());
		p->setParam(Key::pixelType, m_pixelType.load());
		p->setParam(Key::targetFrameRate, m_targetFrameRate.load());
		p->setParam(Key::echoAmplitude, m_echoAmplitude.load());
		p->setParam(Key::transmitAmplitude, m_transmitAmplitude.load());
		p->setParam(Key::noiseAmplitude, m_noiseAmplitude.load());
		p->setParam(Key::phantomOrigin, m_phantomOrigin);
		p->setParam(Key::phantomType, m_phantomType.load());
		m_sequence.configuration(p->addSubProperties(Key::sequence));
		m_layout.configuration(p->addSubProperties(Key::channelDataLayout));
	}

	void SimulatedChannelDataStream::phantomChanged()
	{
		// Order matters: the echoes are simulated from the scatterers computed just before.
		updateScatterers();
		updateSimusData();
		m_updateFlag = true;
	}

	void SimulatedChannelDataStream::updateScatterers()
	{
		m_scatterers = Simulation::phantomScatterers(m_phantomType.load(), m_phantomOrigin);
		m_updateFlag = true;
	}

	std::unique_ptr<SharedImage> SimulatedChannelDataStream::simulateEchoes(
	    const FrameAcquisition& acquisition, const ChannelDataLayout& layout,
	    const std::vector<Eigen::Vector3d>& scatterers, const std::vector<Eigen::Vector3d>& offsets, bool useCache)
	{
		return m_simus->simulate(acquisition, layout, scatterers, offsets, useCache);
	}

	// Needs a sequence with at least one event; otherwise only each state's echo is cleared at the
	// end. Old SIMUS echoes are dropped before any new ones are simulated.
	void SimulatedChannelDataStream::updateSimusData()
	{
		if (m_sequence.numFrameAcquisitions() > 0 && m_sequence.numEvents() > 0)
		{
			for (AcquisitionState& state : m_acquisitions)
				state.simusEchoes.reset();
			if (!m_useSimus.load())
			{
				m_updateFlag = true;
				return;
			}
			for (int i = 0; i < m_sequence.numFrameAcquisitions(); ++i)
			{
				const FrameAcquisition acquisition = m_sequence.effectiveFrameAcquisition(i);
				// Each event's start time combined with the phantom's motion gives that event's
				// displacement of the scatterers.
				const auto offsets = Simulation::eventDisplacements(computePerEventStartTimes(i), m_phantomMotion);
				std::unique_ptr<SharedImage> echoes =
				    simulateEchoes(acquisition, m_layout, m_scatterers, offsets, m_cacheSimusEchoes.load());
				const auto shape = Simulation::frameShape(acquisition);
				// Without a known frame shape the echoes are not checked. For 128 channels and 3
				// events, echoes must be 128 wide, with 3 slices, one channel and at least one
				// sample.
				if (echoes && shape)
				{
					const ImageDescriptor d = echoes->descriptor();
					if (d.width != shape->channels || d.slices != shape->events || d.channels != 1 || d.height < 1)
					{
						Log::write(Log::Warning, kCategory, messages::simusEchoShape, i, d.width, d.height, d.slices,
						           d.channels, shape->channels, shape->events);
						echoes.reset();
					}
				}
				// One failure switches SIMUS off for the whole stream and drops the echoes already
				// made for earlier acquisitions.
				if (!echoes)
				{
					Log::write(Log::Warning, kCategory, "{}", messages::simusFailed);
					m_useSimus.store(false);
					for (AcquisitionState& state : m_acquisitions)
						state.simusEchoes.reset();
					m_updateFlag = true;
					return;
				}
				m_acquisitions[std::size_t(i)].simusEchoes = std::move(echoes);
			}
		}
		// Reached when there is no sequence with events, or when every acquisition got its echoes.
		for (AcquisitionState& state : m_acquisitions)
			state.echo.reset();
	}

	// The start times of acquisition `i`'s events, as `eventStartTimes` derives them from the
	// sequence.
	std::vector<double> SimulatedChannelDataStream::computePerEventStartTimes(int i) const
	{
		return Simulation::eventStartTimes(m_sequence, i);
	}
}
