#pragma once

#include "model/BeamformingRois.h"
#include "model/FrameParameters.h"
#include "model/PulseEchoEvent.h"
#include "model/Transducer.h"

#include <velquari/Lib/DataComponent.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::US
{
	/// How one frame of channel data is acquired: the transducer, the events in firing order,
	/// one beamforming region per event, and the frame geometry and ultrasound metadata of the
	/// beamformed image. Either given its events, or computed from `FrameParameters` for focused,
	/// plane-wave or diverging-wave imaging. Image data carrying one is channel data.
	class FrameAcquisition : public DataComponent<FrameAcquisition>
	{
	public:
		/// Counts no sequence has: parameters asking for more are refused (logged) before any work.
		static constexpr int kMaximumEventsPerFrame = 4096;
		static constexpr int kMaximumApertures = 4096;
		/// Samples per line of the frame beyond what a beamformed frame of it could hold in memory.
		static constexpr int kMaximumSamplesPerLine = 65536;

		FrameAcquisition();
		/// Stores both and computes events, regions, geometry, metadata and end times. Parameters
		/// `configure` refuses (`refusalOf`) are refused alike: the reason is logged and the
		/// acquisition is left as the default constructor makes it.
		FrameAcquisition(const Transducer& transducer, const FrameParameters& parameters);
		/// Takes the events as they are; nothing is computed. Events naming elements the transducer
		/// lacks (`eventsOutsideTransducer`) are refused as `configure` refuses them: logged, and the
		/// acquisition is left as the default constructor makes it.
		FrameAcquisition(const Transducer& transducer, std::vector<PulseEchoEvent> events);
		FrameAcquisition(const FrameAcquisition& other);
		FrameAcquisition& operator=(const FrameAcquisition& other);
		~FrameAcquisition() override;

		/// Sets the receive sampling frequency (Hz) of the parameters (when present) and of every
		/// event; end times are not recomputed. A frequency that is neither 0 nor a finite value
		/// above 0 is refused (logged) and changes nothing.
		void setReceiveSamplingFrequency(double frequency);

		const Transducer& transducer() const { return m_transducer; }
		Transducer& transducer() { return m_transducer; }
		const std::optional<FrameParameters>& frameParameters() const { return m_frameParameters; }
		const std::vector<PulseEchoEvent>& events() const { return m_events; }
		std::vector<PulseEchoEvent>& events() { return m_events; }
		/// Null when the acquisition has no regions.
		const BeamformingRois* rois() const { return m_rois.get(); }
		BeamformingRois* rois() { return m_rois.get(); }
		const FrameGeometryMetadata& frameGeometry() const { return *m_frameGeometry; }
		const UltrasoundMetadata& ultrasoundMetadata() const { return *m_ultrasoundMetadata; }

		/// Why `configure` refuses `parameters` on `transducer` (the text it logs), or nothing when it
		/// takes them: what the computation cannot work with (see `isComputable`), and values that
		/// describe no acquisition: a pulse frequency or pulse length that is not a finite value above
		/// 0, a pulse still being sent when the echo of the end depth returns, an angle range of the
		/// mode outside 0 to 2 pi, a focal depth or virtual source distance that is not a finite value
		/// above 0, or a steering angle that is not finite.
		static std::optional<std::string> refusalOf(const Transducer& transducer, const FrameParameters& parameters);
		/// The first event whose transmit or receive aperture names an element `transducer` does not
		/// have, as the text `configure` logs; nothing when there is none or the transducer has no
		/// elements (events given without their transducer).
		static std::optional<std::string> eventsOutsideTransducer(const Transducer& transducer,
		                                                          const std::vector<PulseEchoEvent>& events);

		/// Saved as its parameters when they reproduce it exactly, else as "events" blocks.
		/// All or nothing: a configuration that cannot be taken as a whole (a transducer, parameters
		/// or events that are refused, or neither parameters nor events) is logged and leaves the
		/// acquisition as it was.
		void configure(const Properties* p) override;
		/// `configure`, returning why the configuration was refused (as logged), or nothing when it
		/// was taken: for editors that show the reason where the user applied the change.
		std::optional<std::string> configureChecked(const Properties* p);
		void configuration(Properties* p) const override;
		std::string id() const override { return "FrameAcquisition"; }

		/// Transducer, events, regions, geometry (similar within 0.001) and metadata; the
		/// parameters take no part.
		bool operator==(const FrameAcquisition& other) const;
		bool operator!=(const FrameAcquisition& other) const { return !(*this == other); }

	private:
		/// Whether `parameters` can be computed on `transducer`; logs the reason when not: an unknown
		/// event type, counts or samples per line beyond the limits above, a depth or speed of sound
		/// that is not a finite value above 0, a negative or non-finite sampling frequency, element
		/// positions that are not finite or wrap a full circle, a convex radius beside which the end depth
		/// is lost to rounding (plane and diverging waves), empty apertures for events, or plane or
		/// diverging waves without elements or with an aperture wider than the array.
		static bool isComputable(const Transducer& transducer, const FrameParameters& parameters);
		/// Takes the computed parts of `computed` (built from `parameters` on this transducer).
		void adoptComputed(FrameAcquisition& computed, const FrameParameters& parameters);

		void calculateFromFrameParameters();
		void calculateFocused();
		void calculatePlaneWave();
		void calculateDivergingWave();
		void fillEventHighlevelParameters(PulseEchoEvent& event, const FrameParameters& parameters) const;
		void calculateFocusedMetadata();
		void calculatePlaneWaveMetadata();
		void calculateDivergingWaveMetadata();
		void fillEndTimeFocused();
		void fillEndTimeUltrafast();

		Transducer m_transducer;
		std::optional<FrameParameters> m_frameParameters;
		std::vector<PulseEchoEvent> m_events;
		std::unique_ptr<BeamformingRois> m_rois;
		std::unique_ptr<FrameGeometryMetadata> m_frameGeometry;
		std::unique_ptr<UltrasoundMetadata> m_ultrasoundMetadata;
	};
}
