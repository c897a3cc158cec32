/*
 * Holds one frame's acquisition: a transducer, optional frame parameters, the pulse-echo events,
 * optional regions of interest, and owned frame geometry and ultrasound metadata. Events are
 * either given directly or derived from frame parameters, which calculateFromFrameParameters turns
 * into events by wave type. adoptComputed moves such a result into this object. Copying
 * deep-copies the owned objects, and equality compares transducer, events, regions, geometry and
 * metadata, but not the frame parameters.
 */
#include "model/FrameAcquisition.h"

#include <velquari/Core/Log.h>

#include <cmath>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "FrameAcquisition";
		constexpr const char* kInvalidSamplingFrequency =
		    "receiveSamplingFrequency {} is neither 0 nor a finite value above 0; the acquisition keeps its sampling "
		    "frequencies";
	}

	// Geometry and metadata are allocated here and in every copy, so the other members dereference
	// them without null checks; only the regions may be null.
	FrameAcquisition::FrameAcquisition()
	    : m_frameGeometry(std::make_unique<FrameGeometryMetadata>())
	    , m_ultrasoundMetadata(std::make_unique<UltrasoundMetadata>())
	{
	}

	// The constructors refuse what `configure` refuses, alike: logged, and the acquisition stays as
	// the default constructor makes it, so that every acquisition reads back as itself.
	FrameAcquisition::FrameAcquisition(const Transducer& transducer, const FrameParameters& parameters)
	    : FrameAcquisition()
	{
		// A refused transducer and parameters pair leaves the default-constructed state, with the
		// log line as the only sign.
		if (const std::optional<std::string> refusal = refusalOf(transducer, parameters))
		{
			Log::write(Log::Error, kLogCategory, "{}", *refusal);
			return;
		}
		m_transducer = transducer;
		m_frameParameters = parameters;
		// The calculation reads the stored transducer and parameters, so it runs only after both
		// are set.
		calculateFromFrameParameters();
	}

	FrameAcquisition::FrameAcquisition(const Transducer& transducer, std::vector<PulseEchoEvent> events)
	    : FrameAcquisition()
	{
		if (const std::optional<std::string> refusal = eventsOutsideTransducer(transducer, events))
		{
			Log::write(Log::Error, kLogCategory, "{}", *refusal);
			return;
		}
		m_transducer = transducer;
		// The events are moved in unchanged; nothing is computed from them.
		m_events = std::move(events);
	}

	// The host base part starts fresh, as for every data component.
	FrameAcquisition::FrameAcquisition(const FrameAcquisition& other)
	    : DataComponent<FrameAcquisition>()
	    , m_transducer(other.m_transducer)
	    , m_frameParameters(other.m_frameParameters)
	    , m_events(other.m_events)
	    , m_rois(other.m_rois ? std::make_unique<BeamformingRois>(*other.m_rois) : nullptr)
	    , m_frameGeometry(std::make_unique<FrameGeometryMetadata>(*other.m_frameGeometry))
	    , m_ultrasoundMetadata(std::make_unique<UltrasoundMetadata>(*other.m_ultrasoundMetadata))
	{
	}

	FrameAcquisition& FrameAcquisition::operator=(const FrameAcquisition& other)
	{
		m_transducer = other.m_transducer;
		m_frameParameters = other.m_frameParameters;
		if (&m_events != &other.m_events)
			m_events = other.m_events;
		// New copies first, so that self-assignment never reads what it has just deleted.
		auto rois = other.m_rois ? std::make_unique<BeamformingRois>(*other.m_rois) : nullptr;
		auto frameGeometry = std::make_unique<FrameGeometryMetadata>(*other.m_frameGeometry);
		auto ultrasoundMetadata = std::make_unique<UltrasoundMetadata>(*other.m_ultrasoundMetadata);
		m_rois = std::move(rois);
		m_frameGeometry = std::move(frameGeometry);
		m_ultrasoundMetadata = std::move(ultrasoundMetadata);
		return *this;
	}

	// Members go in reverse order: metadata, geometry, regions, then events and transducer.
	FrameAcquisition::~FrameAcquisition() = default;

	void FrameAcquisition::setReceiveSamplingFrequency(double frequency)
	{
		// What `configure` would not read back.
		if (frequency != 0 && !(std::isfinite(frequency) && frequency > 0))
		{
			Log::write(Log::Error, kLogCategory, kInvalidSamplingFrequency, frequency);
			return;
		}
		if (m_frameParameters)
			m_frameParameters->receiveSamplingFrequency = frequency;
		// The parameters, when present, and every event get the same frequency, so they stay in
		// agreement.
		for (PulseEchoEvent& event : m_events)
			event.receive.samplingFrequency = frequency;
	}

	bool FrameAcquisition::operator==(const FrameAcquisition& other) const
	{
		if (this == &other)
			return true;
		if (m_transducer != other.m_transducer || m_events != other.m_events)
			return false;

		// Regions are equal when both are absent, when they are the same object, or when both are
		// present and compare equal.
		if (m_rois != other.m_rois && (!m_rois || !other.m_rois || *m_rois != *other.m_rois))
			return false;

		if (m_frameGeometry != other.m_frameGeometry)
		{
			const FrameGeometry* geometry = m_frameGeometry->frameGeometry();
			const FrameGeometry* otherGeometry = other.m_frameGeometry->frameGeometry();
			if (bool(geometry) != bool(otherGeometry))
				return false;
			// Geometries count as equal when isSimilar accepts them with the given tolerance, not
			// only on an exact match; two absent geometries are equal.
			if (geometry && !geometry->isSimilar(*otherGeometry, false, 0.001))
				return false;
		}

		return m_ultrasoundMetadata == other.m_ultrasoundMetadata || *m_ultrasoundMetadata == *other.m_ultrasoundMetadata;
	}

	void FrameAcquisition::calculateFromFrameParameters()
	{
		if (!m_frameParameters || !isComputable(m_transducer, *m_frameParameters))
			return;
		// An event type outside the three cases computes nothing.
		switch (m_frameParameters->eventType)
		{
			case EventType::Focused:
				calculateFocused();
				break;
			case EventType::PlaneWave:
				calculatePlaneWave();
				break;
			case EventType::DivergingWave:
				calculateDivergingWave();
				break;
		}
	}

	void FrameAcquisition::adoptComputed(FrameAcquisition& computed, const FrameParameters& parameters)
	{
		m_frameParameters = parameters;
		m_events = std::move(computed.m_events);
		m_rois = std::move(computed.m_rois);
		const FrameGeometry* geometry = computed.m_frameGeometry->frameGeometry();
		// The geometry is cloned, so `computed` keeps its own. The metadata is copied into the
		// existing object, so this acquisition's metadata object stays at the same address.
		m_frameGeometry->setFrameGeometry(geometry ? geometry->clone() : nullptr);
		*m_ultrasoundMetadata = *computed.m_ultrasoundMetadata;
	}
}
