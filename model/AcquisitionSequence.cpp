/*
 * Holds an ultrasound acquisition sequence: a list of FrameAcquisitions, an event order whose
 * entries name an acquisition and one of its events, and one optional delay per entry. Every
 * constructor, copy and move fills the three lists and then runs checkConsistency, which throws
 * std::invalid_argument on the first rule broken. configureChecked builds a separate sequence from
 * Properties blocks and swaps it in only when it passes the same checks, and configuration writes
 * the lists back under the same keys. The query methods walk the event order to return events, or
 * a copy of one acquisition, in firing order, repeats included.
 */
#include "model/AcquisitionSequence.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "AcquisitionSequence";
		// Each of these messages is thrown as std::invalid_argument, std::out_of_range or
		// std::logic_error; the ones holding {} are fmt format strings filled with an index or a
		// reason.
		constexpr const char* kNoAcquisitions = "AcquisitionSequence: The list of FrameAcquisitions must not be empty.";
		constexpr const char* kNoEntries = "AcquisitionSequence: The event order must not be empty.";
		constexpr const char* kDelayCount =
		    "AcquisitionSequence: The size of interEventDelays must match the size of eventOrder.";
		constexpr const char* kInvalidIndex = "AcquisitionSequence: Invalid event index in event order.";
		constexpr const char* kTransducerMismatch =
		    "AcquisitionSequence: All FrameAcquisitions must use the same Transducer.";
		constexpr const char* kCoverage = "AcquisitionSequence: Event order does not cover all events in the "
		                                  "FrameAcquisitions the same number of times.";
		constexpr const char* kInvalidIndexCoverage =
		    "AcquisitionSequence: Invalid event index in event order during coverage check.";
		constexpr const char* kNegativeDelay = "AcquisitionSequence: Inter event delays must be non-negative if specified.";
		constexpr const char* kInfiniteDelay = "AcquisitionSequence: Inter event delays must be finite if specified.";
		constexpr const char* kEnsembleSizes = "AcquisitionSequence: The sizes of ensembleSizes, ensembleModes and "
		                                       "interEventDelays must match the number of FrameAcquisitions.";
		constexpr const char* kEnsembleTooSmall = "AcquisitionSequence: Ensemble sizes must be at least 1.";
		constexpr const char* kUnknownMode = "AcquisitionSequence: Unknown EnsembleMode.";
		constexpr const char* kNoEvents = "AcquisitionSequence: The list of events must not be empty.";
		constexpr const char* kMappingSizes = "AcquisitionSequence: The sizes of eventToFrameMapping and "
		                                      "interEventDelays must match the number of events.";
		constexpr const char* kNegativeFrame =
		    "AcquisitionSequence: Frame indices in eventToFrameMapping must be non-negative.";
		constexpr const char* kFrameOutOfRange = "AcquisitionSequence: Frame index out of range.";
		constexpr const char* kAcquisitionOutOfRange = "AcquisitionSequence: Acquisition index out of range.";
		constexpr const char* kNoTransducer =
		    "AcquisitionSequence: The sequence has no FrameAcquisition and therefore no transducer.";
		constexpr const char* kInconsistent = "AcquisitionSequence configuration is inconsistent: {}";
		constexpr const char* kEntryWithoutIndices = "AcquisitionSequence: Event order entry {} needs the integer keys "
		                                             "\"acquisitionIndex\" and \"eventIndex\".";
		constexpr const char* kAcquisitionNotConfigured =
		    "AcquisitionSequence: FrameAcquisition {} could not be configured: {}";

		// configuration writes and configureChecked reads these same keys, so a written
		// configuration can be loaded back.
		constexpr const char* kAcquisitionsBlock = "frameAcquisitions";
		constexpr const char* kEventOrderBlock = "eventOrder";
		constexpr const char* kAcquisitionIndexKey = "acquisitionIndex";
		constexpr const char* kEventIndexKey = "eventIndex";
		constexpr const char* kDelaysKey = "interEventDelays";

		/// Every event of every acquisition once, acquisition by acquisition.
		std::vector<AcquisitionSequence::EventIndex> sequentialOrder(const std::vector<FrameAcquisition>& acquisitions)
		{
			// For acquisitions with 2 and 1 events this yields (0,0), (0,1), (1,0).
			std::vector<AcquisitionSequence::EventIndex> order;
			for (std::size_t a = 0; a < acquisitions.size(); ++a)
				for (std::size_t e = 0; e < acquisitions[a].events().size(); ++e)
					order.push_back({std::int32_t(a), std::int32_t(e)});
			return order;
		}
	}

	AcquisitionSequence::AcquisitionSequence(std::vector<FrameAcquisition> frameAcquisitions)
	    : m_frameAcquisitions(std::move(frameAcquisitions))
	    , m_eventOrder(sequentialOrder(m_frameAcquisitions))
	    , m_interEventDelays(m_eventOrder.size())
	{
		checkConsistency();
	}

	AcquisitionSequence::AcquisitionSequence(std::vector<FrameAcquisition> frameAcquisitions,
	                                         const std::vector<std::int32_t>& ensembleSizes,
	                                         const std::vector<EnsembleMode>& ensembleModes,
	                                         const std::vector<std::optional<double>>& interEventDelays)
	    : m_frameAcquisitions(std::move(frameAcquisitions))
	{
		const std::size_t count = m_frameAcquisitions.size();
		// These checks run before any entry is built; checkConsistency at the end catches the
		// rest, such as an acquisition without events.
		if (count == 0)
			throw std::invalid_argument(kNoAcquisitions);
		if (ensembleSizes.size() != count || ensembleModes.size() != count || interEventDelays.size() != count)
			throw std::invalid_argument(kEnsembleSizes);

		for (std::size_t i = 0; i < count; ++i)
		{
			const std::int32_t n = ensembleSizes[i];
			const auto numEvents = std::int32_t(m_frameAcquisitions[i].events().size());
			const auto acquisition = std::int32_t(i);
			if (n < 1)
				throw std::invalid_argument(kEnsembleTooSmall);
			switch (ensembleModes[i])
			{
				// Each event is repeated n times before the next: with events e0, e1 and n = 2 the
				// entries are e0, e0, e1, e1.
				case EnsembleMode::PerEvent:
					for (std::int32_t e = 0; e < numEvents; ++e)
						for (std::int32_t r = 0; r < n; ++r)
							m_eventOrder.push_back({acquisition, e});
					break;
				// The whole frame is repeated n times: with events e0, e1 and n = 2 the entries
				// are e0, e1, e0, e1.
				case EnsembleMode::PerFrame:
					for (std::int32_t r = 0; r < n; ++r)
						for (std::int32_t e = 0; e < numEvents; ++e)
							m_eventOrder.push_back({acquisition, e});
					break;
				default: throw std::invalid_argument(kUnknownMode);
			}
			// Growing to the new size fills exactly the entries just added for acquisition i, so
			// each gets that acquisition's delay; e.g. 4 entries from acquisition 0 and 2 from
			// acquisition 1 give delays d0, d0, d0, d0, d1, d1.
			m_interEventDelays.resize(m_eventOrder.size(), interEventDelays[i]);
		}
		checkConsistency();
	}

	AcquisitionSequence::AcquisitionSequence(std::vector<FrameAcquisition> frameAcquisitions,
	                                         std::vector<EventIndex> eventOrder,
	                                         std::vector<std::optional<double>> interEventDelays)
	    : m_frameAcquisitions(std::move(frameAcquisitions))
	    , m_eventOrder(std::move(eventOrder))
	    , m_interEventDelays(std::move(interEventDelays))
	{
		checkConsistency();
	}

	AcquisitionSequence::AcquisitionSequence(const Transducer& transducer, const std::vector<PulseEchoEvent>& events,
	                                         const std::vector<std::int32_t>& eventToFrameMapping,
	                                         std::vector<std::optional<double>> interEventDelays)
	    : m_interEventDelays(std::move(interEventDelays))
	{
		if (events.empty())
			throw std::invalid_argument(kNoEvents);
		if (eventToFrameMapping.size() != events.size() || m_interEventDelays.size() != events.size())
			throw std::invalid_argument(kMappingSizes);

		// The entries use the frame index itself as acquisition index: indices with gaps are
		// caught by the consistency checks.
		std::map<std::int32_t, std::vector<PulseEchoEvent>> frames;
		// The entry's event index is the event's position within its frame: a mapping {1, 0, 1}
		// gives entries (1,0), (0,0), (1,1) and frames 0 = [event 0] and 1 = [event 1, event 2].
		for (std::size_t i = 0; i < events.size(); ++i)
		{
			const std::int32_t frame = eventToFrameMapping[i];
			if (frame < 0)
				throw std::invalid_argument(kNegativeFrame);
			auto& frameEvents = frames[frame];
			m_eventOrder.push_back({frame, std::int32_t(frameEvents.size())});
			frameEvents.push_back(events[i]);
		}
		// std::map iterates by ascending frame index, so acquisition k holds the k-th smallest
		// frame; with frames 0 and 2 the entries naming 2 point past the two acquisitions and the
		// check throws.
		m_frameAcquisitions.reserve(frames.size());
		for (auto& [frame, frameEvents] : frames)
			m_frameAcquisitions.emplace_back(transducer, std::move(frameEvents));
		checkConsistency();
	}

	// The source is checked before anything is taken from it, so a failed move leaves it intact.
	AcquisitionSequence::AcquisitionSequence(const AcquisitionSequence& other)
	    : Configurable(other)
	{
		// Copying an inconsistent sequence, including a moved-from one, which is empty, throws
		// before any member is assigned.
		other.checkConsistency();
		m_frameAcquisitions = other.m_frameAcquisitions;
		m_eventOrder = other.m_eventOrder;
		m_interEventDelays = other.m_interEventDelays;
	}

	AcquisitionSequence::AcquisitionSequence(AcquisitionSequence&& other)
	    : Configurable(other)
	{
		other.checkConsistency();
		m_frameAcquisitions = std::move(other.m_frameAcquisitions);
		m_eventOrder = std::move(other.m_eventOrder);
		m_interEventDelays = std::move(other.m_interEventDelays);
		// The source is left with three empty lists, so a later copy or move from it throws in
		// checkConsistency.
		other.m_frameAcquisitions.clear();
		other.m_eventOrder.clear();
		other.m_interEventDelays.clear();
	}

	// Assignments validate a copy and swap it in, so that a failure leaves the target as it was.
	AcquisitionSequence& AcquisitionSequence::operator=(const AcquisitionSequence& other)
	{
		// The copy gets the three lists only, is checked, and then trades its lists with this
		// object; on a throw this object keeps its lists.
		AcquisitionSequence copy;
		copy.m_frameAcquisitions = other.m_frameAcquisitions;
		copy.m_eventOrder = other.m_eventOrder;
		copy.m_interEventDelays = other.m_interEventDelays;
		copy.checkConsistency();
		m_frameAcquisitions.swap(copy.m_frameAcquisitions);
		m_eventOrder.swap(copy.m_eventOrder);
		m_interEventDelays.swap(copy.m_interEventDelays);
		return *this;
	}

	AcquisitionSequence& AcquisitionSequence::operator=(AcquisitionSequence&& other)
	{
		// The check comes before the self-assignment test, so even a self-move throws when the
		// lists are inconsistent.
		other.checkConsistency();
		if (this == &other)
			return *this;
		// After the swap the source holds this object's previous lists, which the clears below
		// discard.
		m_frameAcquisitions.swap(other.m_frameAcquisitions);
		m_eventOrder.swap(other.m_eventOrder);
		m_interEventDelays.swap(other.m_interEventDelays);
		other.m_frameAcquisitions.clear();
		other.m_eventOrder.clear();
		other.m_interEventDelays.clear();
		return *this;
	}

	AcquisitionSequence::~AcquisitionSequence() = default;

	const Transducer& AcquisitionSequence::transducer() const
	{
		// Only an empty sequence lacks a transducer; checkConsistency ensures every acquisition
		// uses the same one, so the first stands for all.
		if (m_frameAcquisitions.empty())
			throw std::logic_error(kNoTransducer);
		return m_frameAcquisitions.front().transducer();
	}

	// Entries are looked up with at(): the lists can be edited through the non-const accessors
	// without checks, and a stale entry must not read out of bounds.
	std::vector<PulseEchoEvent> AcquisitionSequence::eventsInExecutionOrder() const
	{
		std::vector<PulseEchoEvent> events;
		// An empty sequence yields no events; otherwise a stale entry makes at() throw
		// std::out_of_range.
		if (m_frameAcquisitions.empty())
			return events;
		events.reserve(m_eventOrder.size());
		for (const EventIndex& entry : m_eventOrder)
			events.push_back(m_frameAcquisitions.at(std::size_t(entry.acquisitionIndex))
			                     .events()
			                     .at(std::size_t(entry.eventIndex)));
		return events;
	}

	std::vector<PulseEchoEvent> AcquisitionSequence::frameAcquisitionEventsInExecutionOrder(int acquisitionIndex) const
	{
		if (acquisitionIndex < 0 || acquisitionIndex >= numFrameAcquisitions())
			throw std::out_of_range(kFrameOutOfRange);
		const auto& acquisitionEvents = m_frameAcquisitions[std::size_t(acquisitionIndex)].events();
		std::vector<PulseEchoEvent> events;
		// Events appear as often and in the order the event order fires them, so PerFrame with n =
		// 2 over e0, e1 returns e0, e1, e0, e1.
		for (const EventIndex& entry : m_eventOrder)
			if (entry.acquisitionIndex == acquisitionIndex)
				events.push_back(acquisitionEvents.at(std::size_t(entry.eventIndex)));
		return events;
	}

	FrameAcquisition AcquisitionSequence::effectiveFrameAcquisition(int acquisitionIndex) const
	{
		if (acquisitionIndex < 0 || acquisitionIndex >= numFrameAcquisitions())
			throw std::out_of_range(kAcquisitionOutOfRange);
		const FrameAcquisition& original = m_frameAcquisitions[std::size_t(acquisitionIndex)];
		FrameAcquisition effective(original);
		effective.events() = frameAcquisitionEventsInExecutionOrder(acquisitionIndex);
		// The ROIs are rebuilt in the same entry order as the events, one ROI per fired entry, so
		// the two lists stay aligned.
		if (const BeamformingRois* rois = original.rois())
		{
			BeamformingRois fired;
			for (const EventIndex& entry : m_eventOrder)
				if (entry.acquisitionIndex == acquisitionIndex)
					fired.add(rois->roi(entry.eventIndex));
			*effective.rois() = std::move(fired);
		}
		return effective;
	}

	void AcquisitionSequence::configure(const Properties* p)
	{
		// Unlike configureChecked, which leaves the sequence unchanged on a refusal, a refused
		// configure empties all three lists; a null pointer or missing blocks change nothing.
		if (configureChecked(p))
		{
			m_frameAcquisitions.clear();
			m_eventOrder.clear();
			m_interEventDelays.clear();
		}
	}

	std::optional<std::string> AcquisitionSequence::configureChecked(const Properties* p)
	{
		if (!p)
			return std::nullopt;
		const auto acquisitionBlocks = p->subPropertiesAll(kAcquisitionsBlock);
		const auto orderBlocks = p->subPropertiesAll(kEventOrderBlock);
		// Without both block kinds the call loads nothing, reports no refusal and keeps the
		// current lists.
		if (acquisitionBlocks.empty() || orderBlocks.empty())
			return std::nullopt;

		AcquisitionSequence loaded;
		try
		{
			for (std::size_t i = 0; i < acquisitionBlocks.size(); ++i)
			{
				FrameAcquisition acquisition;
				std::optional<std::string> refusal;
				try
				{
					refusal = acquisition.configureChecked(acquisitionBlocks[i]);
				}
				catch (const std::exception& e)
				{
					// Any std::exception from a block is turned into a refusal text, so the catch
					// below also sees it as std::invalid_argument.
					refusal = e.what();
				}
				// A block that cannot be loaded makes the whole sequence unusable.
				if (refusal)
					throw std::invalid_argument(fmt::format(kAcquisitionNotConfigured, i, *refusal));
				loaded.m_frameAcquisitions.push_back(std::move(acquisition));
			}
			for (std::size_t i = 0; i < orderBlocks.size(); ++i)
			{
				EventIndex entry;
				// An entry block missing either integer key refuses the whole configuration with
				// that entry's position.
				if (!orderBlocks[i]->param(kAcquisitionIndexKey, entry.acquisitionIndex) ||
				    !orderBlocks[i]->param(kEventIndexKey, entry.eventIndex))
					throw std::invalid_argument(fmt::format(kEntryWithoutIndices, i));
				loaded.m_eventOrder.push_back(entry);
			}
			std::vector<double> delays;
			// Without a delays parameter the list stays empty and, since the event order is not
			// empty, checkConsistency refuses with the delay-count message.
			p->param(kDelaysKey, delays);
			for (double delay : delays)
				loaded.m_interEventDelays.push_back(std::isnan(delay) ? std::nullopt : std::optional<double>(delay));
			loaded.checkConsistency();
		}
		catch (const std::invalid_argument& e)
		{
			Log::write(Log::Debug, kLogCategory, kInconsistent, e.what());
			return std::string(e.what());
		}
		// Reached only after loaded passed checkConsistency, so the object changes only to a
		// consistent state.
		m_frameAcquisitions.swap(loaded.m_frameAcquisitions);
		m_eventOrder.swap(loaded.m_eventOrder);
		m_interEventDelays.swap(loaded.m_interEventDelays);
		return std::nullopt;
	}

	void AcquisitionSequence::configuration(Properties* p) const
	{
		if (!p)
			return;
		// Old blocks are removed first so that repeated calls do not pile up entries.
		p->deleteSubProperty(kAcquisitionsBlock);
		p->deleteSubProperty(kEventOrderBlock);
		for (const FrameAcquisition& acquisition : m_frameAcquisitions)
			acquisition.configuration(p->addSubProperties(kAcquisitionsBlock));
		for (const EventIndex& entry : m_eventOrder)
		{
			Properties* block = p->addSubProperties(kEventOrderBlock);
			block->setParam(kAcquisitionIndexKey, int(entry.acquisitionIndex));
			block->setParam(kEventIndexKey, int(entry.eventIndex));
		}
		std::vector<double> delays;
		delays.reserve(m_interEventDelays.size());
		for (const auto& delay : m_interEventDelays)
			delays.push_back(delay.value_or(std::numeric_limits<double>::quiet_NaN()));
		p->setParam(kDelaysKey, delays);
	}

	bool AcquisitionSequence::operator==(const AcquisitionSequence& other) const
	{
		// Optional equality: both empty, or both given and exactly equal.
		return m_frameAcquisitions == other.m_frameAcquisitions && m_eventOrder == other.m_eventOrder &&
		       m_interEventDelays == other.m_interEventDelays;
	}

	void AcquisitionSequence::checkConsistency() const
	{
		// The checks run in this order, so the message names the first rule broken.
		if (m_frameAcquisitions.empty())
			throw std::invalid_argument(kNoAcquisitions);
		if (m_eventOrder.empty())
			throw std::invalid_argument(kNoEntries);
		if (m_interEventDelays.size() != m_eventOrder.size())
			throw std::invalid_argument(kDelayCount);

		const auto validEntry = [this](const EventIndex& entry) {
			return entry.acquisitionIndex >= 0 && entry.acquisitionIndex < numFrameAcquisitions() &&
			       entry.eventIndex >= 0 &&
			       std::size_t(entry.eventIndex) <
			           m_frameAcquisitions[std::size_t(entry.acquisitionIndex)].events().size();
		};
		for (const EventIndex& entry : m_eventOrder)
			if (!validEntry(entry))
				throw std::invalid_argument(kInvalidIndex);

		const Transducer& first = m_frameAcquisitions.front().transducer();
		for (std::size_t a = 1; a < m_frameAcquisitions.size(); ++a)
			if (m_frameAcquisitions[a].transducer() != first)
				throw std::invalid_argument(kTransducerMismatch);

		// counts[a][e] is how often entry (a, e) fires; each acquisition must fire all its events
		// equally often and at least once, though acquisitions may differ, e.g. [2, 2] and [1, 1]
		// pass and [2, 1] fails.
		std::vector<std::vector<int>> counts(m_frameAcquisitions.size());
		for (std::size_t a = 0; a < m_frameAcquisitions.size(); ++a)
			counts[a].assign(m_frameAcquisitions[a].events().size(), 0);
		for (const EventIndex& entry : m_eventOrder)
		{
			if (!validEntry(entry))
				throw std::invalid_argument(kInvalidIndexCoverage);
			++counts[std::size_t(entry.acquisitionIndex)][std::size_t(entry.eventIndex)];
		}
		// An acquisition without events cannot be fired at all, so it fails coverage too.
		for (const auto& perEvent : counts)
		{
			if (perEvent.empty())
				throw std::invalid_argument(kCoverage);
			for (int count : perEvent)
				if (count < 1 || count != perEvent.front())
					throw std::invalid_argument(kCoverage);
		}

		// NaN is no non-negative delay either.
		for (const auto& delay : m_interEventDelays)
			if (delay && !(*delay >= 0))
				throw std::invalid_argument(kNegativeDelay);
		// An infinite delay would hold back every event after it for good.
		for (const auto& delay : m_interEventDelays)
			if (delay && std::isinf(*delay))
				throw std::invalid_argument(kInfiniteDelay);
	}
}
