// Saving and restoring a frame acquisition: as its parameters when they reproduce it exactly,
// else as one "events" block per event.
#include "model/FrameAcquisition.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		// Category under which every refusal of this file is logged.
		constexpr const char* kLogCategory = "FrameAcquisition";
		// Fallback refusal text, used when no missing key can be named.
		constexpr const char* kIncompleteProperties = "Incomplete properties during configure";
		// Two placeholders: the quoted list of keys, then "is" or "are" to agree with it.
		constexpr const char* kMissingKeys =
		    "Incomplete properties during configure: {} {} missing or not a number (a frame acquisition needs all "
		    "the keys of its event type, or its events as \"events\" blocks)";
		// Placeholders: event index, "transmits" or "receives", first and last element of that
		// aperture, then the element count.
		constexpr const char* kEventOutsideTransducer =
		    "event {} {} on elements {} to {}, beyond the transducer's {} elements";

		constexpr const char* kTransducerBlock = "transducer";
		// Repeated block: one per event, in event order.
		constexpr const char* kEventsBlock = "events";
		constexpr const char* kRoisBlock = "beamformingRois";
		constexpr const char* kFrameGeometryBlock = "frameGeometry";
		constexpr const char* kMetadataBlock = "metadata";

		// The && chain stops at the first key that fails to read, so later fields keep their
		// defaults and the result is false. The event type is cast without checking its value;
		// readParameters sends unknown values to its default case.
		bool readCommonParameters(const Properties& p, FrameParameters& parameters)
		{
			std::int32_t eventType = 0;
			if (!p.param("eventType", eventType))
				return false;
			parameters.eventType = static_cast<EventType>(eventType);
			return p.param("endDepth", parameters.endDepth) && p.param("pulseFrequency", parameters.pulseFrequency) &&
			       p.param("pulseLength", parameters.pulseLength) && p.param("speedOfSound", parameters.speedOfSound) &&
			       p.param("maxTransmitAperture", parameters.maxTransmitAperture) &&
			       p.param("maxReceiveAperture", parameters.maxReceiveAperture) &&
			       p.param("receiveSamplingFrequency", parameters.receiveSamplingFrequency);
		}

		bool readFocused(const Properties& p, FrameParameters::FocusedParameters& focused)
		{
			return p.param("focalDepth", focused.focalDepth) && p.param("steeringAngle", focused.steeringAngle) &&
			       p.param("numberFocusedBeamsTotal", focused.numberFocusedBeamsTotal);
		}

		/// Older files hold one aperture and its number of events as "numberEvents"; they are read
		/// only where that aperture fits on the array.
		bool readPlaneWave(const Properties& p, FrameParameters::PlaneWaveParameters& planeWave, bool olderFormFits)
		{
			// The current keys are tried first; a partial match may already have written some
			// fields before the older form is tried.
			if (p.param("planeAngleRange", planeWave.planeAngleRange) &&
			    p.param("numberApertures", planeWave.numberApertures) &&
			    p.param("numberEventsPerAperture", planeWave.numberEventsPerAperture))
				return true;
			// The older form needs the same range key, with "numberEvents" in place of the
			// per-aperture count.
			if (!olderFormFits || !p.param("planeAngleRange", planeWave.planeAngleRange) ||
			    !p.param("numberEvents", planeWave.numberEventsPerAperture))
				return false;
			// An older file describes exactly one aperture.
			planeWave.numberApertures = 1;
			return true;
		}

		bool readDivergingWave(const Properties& p, FrameParameters::DivergingWaveParameters& divergingWave,
		                       bool olderFormFits)
		{
			if (p.param("virtualSourceDistance", divergingWave.virtualSourceDistance) &&
			    p.param("steeringAngleRange", divergingWave.steeringAngleRange) &&
			    p.param("numberApertures", divergingWave.numberApertures) &&
			    p.param("numberEventsPerAperture", divergingWave.numberEventsPerAperture))
				return true;
			// Same fallback as for plane waves, with the source distance and steering range also
			// required.
			if (!olderFormFits || !p.param("virtualSourceDistance", divergingWave.virtualSourceDistance) ||
			    !p.param("steeringAngleRange", divergingWave.steeringAngleRange) ||
			    !p.param("numberEvents", divergingWave.numberEventsPerAperture))
				return false;
			divergingWave.numberApertures = 1;
			return true;
		}

		/// The stored parameters when every key of their event type is present. An unknown event type
		/// is returned as read, for the caller to reject.
		std::optional<FrameParameters> readParameters(const Properties& p, int numElements)
		{
			FrameParameters parameters;
			if (!readCommonParameters(p, parameters))
				return std::nullopt;
			// Example: with 128 elements, apertures of 64 and 128 fit, so the older form is
			// accepted; with a receive aperture of 192 it is not, the parameters read as missing,
			// and configureChecked falls back to "events" blocks.
			const bool olderFormFits =
			    numElements >= parameters.maxReceiveAperture && numElements >= parameters.maxTransmitAperture;
			// Switching on the integer rather than the enum lets values outside the enumerators
			// reach the default case.
			switch (static_cast<std::int32_t>(parameters.eventType))
			{
				case static_cast<std::int32_t>(EventType::Focused):
					return readFocused(p, parameters.focused) ? std::optional(parameters) : std::nullopt;
				case static_cast<std::int32_t>(EventType::PlaneWave):
					return readPlaneWave(p, parameters.planeWave, olderFormFits) ? std::optional(parameters)
					                                                             : std::nullopt;
				case static_cast<std::int32_t>(EventType::DivergingWave):
					return readDivergingWave(p, parameters.divergingWave, olderFormFits) ? std::optional(parameters)
					                                                                     : std::nullopt;
				default:
					return parameters;
			}
		}

		/// The keys `readParameters` needs of `p` that are missing or do not read as their numbers,
		/// in the order of `writeParameters`: the common keys, then, once "eventType" reads, those of
		/// its event type (the current keys, not the older "numberEvents").
		std::vector<std::string> keysNotRead(const Properties& p)
		{
			std::vector<std::string> notRead;
			// `value` is a copy, so probing a key changes nothing; only whether it reads matters.
			const auto need = [&](const char* key, auto value) {
				if (!p.param(key, value))
					notRead.emplace_back(key);
			};
			// The type of these dummies picks which param overload is tried: integer keys versus
			// real ones.
			const std::int32_t integer = 0;
			const double number = 0;
			need("eventType", integer);
			for (const char* key : {"endDepth", "pulseFrequency", "pulseLength", "speedOfSound"})
				need(key, number);
			need("maxTransmitAperture", integer);
			need("maxReceiveAperture", integer);
			need("receiveSamplingFrequency", number);
			// Keys specific to an event type are listed only when "eventType" itself reads;
			// otherwise the common list is returned as is.
			std::int32_t eventType = -1;
			if (!p.param("eventType", eventType))
				return notRead;
			switch (eventType)
			{
				case static_cast<std::int32_t>(EventType::Focused):
					need("focalDepth", number);
					need("steeringAngle", number);
					need("numberFocusedBeamsTotal", integer);
					break;
				case static_cast<std::int32_t>(EventType::PlaneWave):
					need("planeAngleRange", number);
					need("numberApertures", integer);
					need("numberEventsPerAperture", integer);
					break;
				case static_cast<std::int32_t>(EventType::DivergingWave):
					need("virtualSourceDistance", number);
					need("steeringAngleRange", number);
					need("numberApertures", integer);
					need("numberEventsPerAperture", integer);
					break;
				// An unknown event type adds no keys.
				default:
					break;
			}
			return notRead;
		}

		/// Why `p`, without "events" blocks, configures no acquisition: the keys it lacks.
		std::string incompleteMessage(const Properties& p)
		{
			const std::vector<std::string> keys = keysNotRead(p);
			if (keys.empty())
				return kIncompleteProperties;
			std::string list;
			// Joins the quoted keys as English: one key alone, two with " and ", three or more as
			// "\"a\", \"b\" and \"c\"".
			for (std::size_t i = 0; i < keys.size(); ++i)
				list += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + ("\"" + keys[i] + "\"");
			return fmt::format(kMissingKeys, list, keys.size() == 1 ? "is" : "are");
		}

		void writeParameters(Properties& p, const FrameParameters& parameters)
		{
			// The enum is written as an int, matching the int32 read in readCommonParameters.
			p.setParam("eventType", static_cast<int>(parameters.eventType));
			p.setParam("endDepth", parameters.endDepth);
			p.setParam("pulseFrequency", parameters.pulseFrequency);
			p.setParam("pulseLength", parameters.pulseLength);
			p.setParam("speedOfSound", parameters.speedOfSound);
			p.setParam("maxTransmitAperture", parameters.maxTransmitAperture);
			p.setParam("maxReceiveAperture", parameters.maxReceiveAperture);
			p.setParam("receiveSamplingFrequency", parameters.receiveSamplingFrequency);
			switch (parameters.eventType)
			{
				case EventType::Focused:
					p.setParam("focalDepth", parameters.focused.focalDepth);
					p.setParam("steeringAngle", parameters.focused.steeringAngle);
					p.setParam("numberFocusedBeamsTotal", parameters.focused.numberFocusedBeamsTotal);
					break;
				case EventType::PlaneWave:
					p.setParam("planeAngleRange", parameters.planeWave.planeAngleRange);
					p.setParam("numberApertures", parameters.planeWave.numberApertures);
					p.setParam("numberEventsPerAperture", parameters.planeWave.numberEventsPerAperture);
					break;
				case EventType::DivergingWave:
					p.setParam("virtualSourceDistance", parameters.divergingWave.virtualSourceDistance);
					p.setParam("steeringAngleRange", parameters.divergingWave.steeringAngleRange);
					p.setParam("numberApertures", parameters.divergingWave.numberApertures);
					p.setParam("numberEventsPerAperture", parameters.divergingWave.numberEventsPerAperture);
					break;
			}
		}

		/// Whether the acquisition is exactly what its parameters compute (then they suffice to store it).
		bool reproducedByParameters(const FrameAcquisition& acquisition)
		{
			// Without parameters, or with parameters that refusalOf rejects, the events themselves
			// must be stored.
			if (!acquisition.frameParameters() ||
			    FrameAcquisition::refusalOf(acquisition.transducer(), *acquisition.frameParameters()))
				return false;
			try
			{
				// Recomputes from the same transducer and parameters and compares the whole
				// acquisition, so any event edited after computing makes this false and the events
				// are stored instead.
				return FrameAcquisition(acquisition.transducer(), *acquisition.frameParameters()) == acquisition;
			}
			catch (const std::exception&)
			{
				// Parameters whose computation throws reproduce nothing.
				return false;
			}
		}
	}

	std::optional<std::string> FrameAcquisition::eventsOutsideTransducer(const Transducer& transducer,
	                                                                     const std::vector<PulseEchoEvent>& events)
	{
		// A transducer without elements gives nothing to check against, so every event passes.
		const int elements = transducer.numElements();
		if (elements < 1)
			return std::nullopt;
		// An empty range (first > last) is never outside. With 128 elements, 0 to 127 passes, 64
		// to 128 fails, and 5 to 3 passes.
		const auto outside = [elements](int first, int last) {
			return first <= last && (first < 0 || last >= elements);
		};
		// Reports only the first offending event, checking its transmit aperture before its
		// receive aperture.
		for (std::size_t i = 0; i < events.size(); ++i)
		{
			const PulseEchoEvent& e = events[i];
			if (outside(e.transmit.apertureFirst, e.transmit.apertureLast))
				return fmt::format(kEventOutsideTransducer, i, "transmits", e.transmit.apertureFirst,
				                   e.transmit.apertureLast, elements);
			if (outside(e.receive.apertureFirst, e.receive.apertureLast))
				return fmt::format(kEventOutsideTransducer, i, "receives", e.receive.apertureFirst,
				                   e.receive.apertureLast, elements);
		}
		return std::nullopt;
	}

	void FrameAcquisition::configuration(Properties* p) const
	{
		if (!p)
			return;
		// A transducer without elements is one not given yet (the default, which no configuration
		// describes): without the block, `configure` keeps the transducer it has.
		if (m_transducer.numElements() > 0)
			m_transducer.configuration(p->subProperties(kTransducerBlock, true));
		else
			p->deleteSubProperty(kTransducerBlock);
		if (reproducedByParameters(*this))
			writeParameters(*p, *m_frameParameters);
		else
		{
			// Old "events" blocks are removed first; otherwise addSubProperties would append to
			// them and duplicate events.
			p->deleteSubProperty(kEventsBlock);
			for (const PulseEchoEvent& event : m_events)
				event.configuration(p->addSubProperties(kEventsBlock));
		}
		// The regions block is written only when regions exist.
		if (m_rois)
			m_rois->configuration(p->subProperties(kRoisBlock, true));
		m_frameGeometry->configuration(p->subProperties(kFrameGeometryBlock, true));
		m_ultrasoundMetadata->configuration(p->subProperties(kMetadataBlock, true));
	}

	// Drops the reason; callers that need it call configureChecked.
	void FrameAcquisition::configure(const Properties* p) { configureChecked(p); }

	std::optional<std::string> FrameAcquisition::configureChecked(const Properties* p)
	{
		if (!p)
			return std::nullopt;
		// Logs the reason and returns it, so a refusal is both logged and returned.
		const auto refuse = [](std::string reason) {
			Log::write(Log::Error, kLogCategory, "{}", reason);
			return std::optional<std::string>(std::move(reason));
		};

		// Everything is worked out aside and taken at the end, so that a refusal changes nothing:
		// a new transducer with the old events would describe elements the probe does not have.
		Transducer transducer = m_transducer;
		// Without a transducer block the copy of the current transducer is kept; a refused block
		// returns before anything else is read.
		if (const Properties* block = p->subProperties(kTransducerBlock))
			if (std::optional<std::string> refusal = transducer.configureChecked(block))
				return refusal;

		// The element count of the new transducer, not the old one, decides whether the older key
		// form fits.
		std::optional<FrameParameters> parameters = readParameters(*p, transducer.numElements());
		std::optional<std::string> parametersRefusal;
		if (parameters)
			parametersRefusal = refusalOf(transducer, *parameters);
		std::optional<FrameAcquisition> computed;
		std::vector<PulseEchoEvent> events;
		// Valid parameters win: any stored "events" blocks are then ignored.
		if (parameters && !parametersRefusal)
			computed.emplace(transducer, *parameters);
		else
		{
			// Refused parameters are reported, and the events, when stored, are taken instead.
			if (parametersRefusal)
				Log::write(Log::Error, kLogCategory, "{}", *parametersRefusal);
			// The events are the fallback for missing or refused parameters.
			const std::vector<const Properties*> blocks = p->subPropertiesAll(kEventsBlock);
			if (blocks.empty())
			{
				// A refusal of the parameters is the reason, logged above.
				if (parametersRefusal)
					return parametersRefusal;
				// Neither usable parameters nor events: the message names the keys that did not
				// read.
				return refuse(incompleteMessage(*p));
			}
			// Events are configured in block order, so the index in a refusal message is the
			// block's position.
			events.resize(blocks.size());
			for (std::size_t i = 0; i < blocks.size(); ++i)
				events[i].configure(blocks[i]);
			// Stored events must lie within the new transducer's elements before they are
			// accepted.
			if (std::optional<std::string> refusal = eventsOutsideTransducer(transducer, events))
				return refuse(*refusal);
		}

		// The regions are parsed before any member changes, keeping the refusal paths above free
		// of side effects.
		std::unique_ptr<BeamformingRois> rois;
		if (const Properties* block = p->subProperties(kRoisBlock))
		{
			rois = std::make_unique<BeamformingRois>();
			rois->configure(block);
		}

		// From here on nothing can refuse; all members are replaced together.
		m_transducer = transducer;
		// The computed acquisition supplies the events and everything derived from them.
		if (computed)
			adoptComputed(*computed, *parameters);
		else
			m_events = std::move(events);
		// A stored regions block replaces the current regions; without one they are left as they
		// are.
		if (rois)
			m_rois = std::move(rois);
		// Stored frame geometry and metadata are applied last, so they override what the
		// computation produced.
		if (const Properties* block = p->subProperties(kFrameGeometryBlock))
			m_frameGeometry->configure(block);
		if (const Properties* block = p->subProperties(kMetadataBlock))
			m_ultrasoundMetadata->configure(block);
		// No refusal: the configuration was accepted.
		return std::nullopt;
	}
}
