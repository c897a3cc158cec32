#pragma once

#include "model/FrameAcquisition.h"

#include <velquari/Core/Configurable.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::US
{
	/// What an ultrasound system fires over time: frame acquisitions sharing one transducer, the
	/// order in which their events fire (with ensembles) and optional inter-event delays (s).
	/// Every construction except the default one, every copy, move and assignment validates and
	/// throws std::invalid_argument "AcquisitionSequence: ..." on the first inconsistency.
	class AcquisitionSequence : public Configurable
	{
	public:
		struct EventIndex
		{
			std::int32_t acquisitionIndex = 0;
			std::int32_t eventIndex = 0;
			bool operator==(const EventIndex& o) const
			{
				return acquisitionIndex == o.acquisitionIndex && eventIndex == o.eventIndex;
			}
			bool operator!=(const EventIndex& o) const { return !(*this == o); }
		};

		enum class EnsembleMode : std::int32_t
		{
			PerEvent = 0,  ///< e0 e0 e1 e1
			PerFrame = 1   ///< e0 e1 e0 e1
		};

		AcquisitionSequence() = default;
		/// Every event of every acquisition once, in order; no delays.
		explicit AcquisitionSequence(std::vector<FrameAcquisition> frameAcquisitions);
		/// Ensembles: one size, mode and delay per acquisition.
		AcquisitionSequence(std::vector<FrameAcquisition> frameAcquisitions, const std::vector<std::int32_t>& ensembleSizes,
		                    const std::vector<EnsembleMode>& ensembleModes,
		                    const std::vector<std::optional<double>>& interEventDelays);
		AcquisitionSequence(std::vector<FrameAcquisition> frameAcquisitions, std::vector<EventIndex> eventOrder,
		                    std::vector<std::optional<double>> interEventDelays);
		/// Groups events into frames by `eventToFrameMapping` (one frame index and one delay per event).
		AcquisitionSequence(const Transducer& transducer, const std::vector<PulseEchoEvent>& events,
		                    const std::vector<std::int32_t>& eventToFrameMapping,
		                    std::vector<std::optional<double>> interEventDelays);
		AcquisitionSequence(const AcquisitionSequence& other);
		AcquisitionSequence(AcquisitionSequence&& other);
		AcquisitionSequence& operator=(const AcquisitionSequence& other);
		AcquisitionSequence& operator=(AcquisitionSequence&& other);
		~AcquisitionSequence() override;

		const std::vector<FrameAcquisition>& frameAcquisitions() const { return m_frameAcquisitions; }
		/// Changes through this reference are not validated.
		std::vector<FrameAcquisition>& frameAcquisitions() { return m_frameAcquisitions; }
		const std::vector<EventIndex>& eventOrder() const { return m_eventOrder; }
		const std::vector<std::optional<double>>& interEventDelays() const { return m_interEventDelays; }
		/// Changes through this reference are not validated.
		std::vector<std::optional<double>>& interEventDelays() { return m_interEventDelays; }

		int numFrameAcquisitions() const { return int(m_frameAcquisitions.size()); }
		int numEvents() const { return int(m_eventOrder.size()); }
		/// The first acquisition's transducer; throws std::logic_error when the sequence has none.
		const Transducer& transducer() const;

		std::vector<PulseEchoEvent> eventsInExecutionOrder() const;
		/// Throws std::out_of_range "AcquisitionSequence: Frame index out of range."
		std::vector<PulseEchoEvent> frameAcquisitionEventsInExecutionOrder(int acquisitionIndex) const;
		/// Throws std::out_of_range "AcquisitionSequence: Acquisition index out of range."
		FrameAcquisition effectiveFrameAcquisition(int acquisitionIndex) const;

		/// An inconsistent configuration (including an acquisition block that fails to load or an
		/// "eventOrder" block without both indices) is logged (debug, "AcquisitionSequence") and
		/// empties the sequence.
		void configure(const Properties* p) override;
		/// `configure`, all or nothing: a configuration that is refused leaves the sequence as it was
		/// (not emptied) and its reason is returned (also logged), e.g. "AcquisitionSequence:
		/// FrameAcquisition 0 could not be configured: maxReceiveAperture 128 exceeds the
		/// transducer's 64 elements; no events computed". Nothing when it was taken or when the
		/// properties hold no sequence (missing blocks change nothing).
		std::optional<std::string> configureChecked(const Properties* p);
		void configuration(Properties* p) const override;

		bool operator==(const AcquisitionSequence& other) const;
		bool operator!=(const AcquisitionSequence& other) const { return !(*this == other); }

	private:
		void checkConsistency() const;

		std::vector<FrameAcquisition> m_frameAcquisitions;
		std::vector<EventIndex> m_eventOrder;
		std::vector<std::optional<double>> m_interEventDelays;
	};
}
