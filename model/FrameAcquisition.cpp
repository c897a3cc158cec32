#include "model/FrameAcquisition.h"

namespace Velquari::US
{
	FrameAcquisition::FrameAcquisition()
	    : m_frameGeometry(std::make_unique<FrameGeometryMetadata>())
	    , m_ultrasoundMetadata(std::make_unique<UltrasoundMetadata>())
	{
	}

	FrameAcquisition::FrameAcquisition(const Transducer& transducer, const FrameParameters& parameters)
	    : m_transducer(transducer)
	    , m_frameParameters(parameters)
	    , m_frameGeometry(std::make_unique<FrameGeometryMetadata>())
	    , m_ultrasoundMetadata(std::make_unique<UltrasoundMetadata>())
	{
		calculateFromFrameParameters();
	}

	FrameAcquisition::FrameAcquisition(const Transducer& transducer, std::vector<PulseEchoEvent> events)
	    : m_transducer(transducer)
	    , m_events(std::move(events))
	    , m_frameGeometry(std::make_unique<FrameGeometryMetadata>())
	    , m_ultrasoundMetadata(std::make_unique<UltrasoundMetadata>())
	{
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
		if (m_frameParameters)
			m_frameParameters->receiveSamplingFrequency = frequency;
		for (PulseEchoEvent& event : m_events)
			event.receive.samplingFrequency = frequency;
	}

	bool FrameAcquisition::operator==(const FrameAcquisition& other) const
	{
		if (this == &other)
			return true;
		if (m_transducer != other.m_transducer || m_events != other.m_events)
			return false;

		if (m_rois != other.m_rois && (!m_rois || !other.m_rois || *m_rois != *other.m_rois))
			return false;

		if (m_frameGeometry != other.m_frameGeometry)
		{
			const FrameGeometry* geometry = m_frameGeometry->frameGeometry();
			const FrameGeometry* otherGeometry = other.m_frameGeometry->frameGeometry();
			if (bool(geometry) != bool(otherGeometry))
				return false;
			if (geometry && !geometry->isSimilar(*otherGeometry, false, 0.001))
				return false;
		}

		return m_ultrasoundMetadata == other.m_ultrasoundMetadata || *m_ultrasoundMetadata == *other.m_ultrasoundMetadata;
	}

	void FrameAcquisition::calculateFromFrameParameters()
	{
		if (!m_frameParameters || !isComputable(m_transducer, *m_frameParameters))
			return;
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
		m_frameGeometry->setFrameGeometry(geometry ? geometry->clone() : nullptr);
		*m_ultrasoundMetadata = *computed.m_ultrasoundMetadata;
	}
}
