#pragma once

#include "model/FrameAcquisition.h"
#include "model/Transducer.h"

#include <velquari/Core/Properties.h>

#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Velquari::US
{
	/// Editor of one `FrameAcquisition` described by its frame parameters: the imaging mode
	/// (focused, plane wave, diverging wave), the parameters all modes share and those of the mode.
	///
	/// The frame-parameter keys are kept in a `Properties` object of the editor's own, in the
	/// model's units (Hz, mm, mm/s, radians, cycles). Frequencies are shown in MHz, the speed of
	/// sound in m/s and angles in degrees. Every accepted edit writes one key, recomputes the
	/// acquisition from all keys and emits `frameAcquisitionChanged` once; non-positive depths,
	/// distances, frequencies, lengths, speeds and counts are ignored. Setters called from outside refresh
	/// the widgets without emitting.
	class FrameAcquisitionWidget : public QWidget
	{
		Q_OBJECT

	public:
		/// Any receive sampling frequency in the field's default range.
		struct ReceiveSamplingFrequencyUnrestricted
		{
		};
		/// A receive sampling frequency limited to [min, max] (Hz).
		struct ReceiveSamplingFrequencyRange
		{
			double min = 0;
			double max = 0;
		};
		/// How the receive sampling frequency may be edited; `std::monostate`: not at all (the
		/// field is hidden and the frequency is 0).
		using ReceiveSamplingFrequencyOptions =
		    std::variant<std::monostate, ReceiveSamplingFrequencyUnrestricted, ReceiveSamplingFrequencyRange>;

		explicit FrameAcquisitionWidget(QWidget* parent = nullptr);
		~FrameAcquisitionWidget() override;

		const FrameAcquisition& frameAcquisition() const { return m_frameAcquisition; }
		/// Shows a copy of `frameAcquisition` without announcing it; its keys, and its frame
		/// parameters when it has them, are written over the editor's (keys it does not write keep
		/// their values). Edits recompute the events, geometry, metadata and regions from the
		/// parameters; they never take over those of the acquisition shown.
		void setFrameAcquisition(const FrameAcquisition& frameAcquisition);
		/// Recomputes the acquisition on `transducer`, without refreshing the fields or announcing it.
		void setTransducer(const Transducer& transducer);
		/// Why the last recomputation from the keys was refused (the acquisition then stayed as it
		/// was), e.g. "maxReceiveAperture 128 exceeds the transducer's 64 elements"; nothing when
		/// it was taken.
		const std::optional<std::string>& refusal() const { return m_refusal; }
		/// Applies the options to the receive-sampling-frequency field and key, then refreshes.
		/// A range that moves the shown value runs that field's reaction like an edit. Throws
		/// std::bad_variant_access for a variant without a value.
		void setReceiveSamplingFrequencyOptions(ReceiveSamplingFrequencyOptions options);
		/// Shows the keys without emitting; with `eventTypeOnly` only the mode's button and page.
		void updateGUI(bool eventTypeOnly);
		/// Connects the widgets' reactions; called once by the constructor.
		void initGUI();

	Q_SIGNALS:
		void frameAcquisitionChanged(const Velquari::US::FrameAcquisition& frameAcquisition);

	private:
		struct Form;

		void setDefaultParameters();
		void switchFocused();
		void switchPlaneWave();
		void switchDivergingWave();
		void switchEventType(int eventType);
		void createAndSignalFrameAcquisition();
		/// Recomputes the acquisition from the keys; a refusal or an error leaves it as it was, is
		/// logged and kept as `refusal`.
		bool configureFrameAcquisition();

		std::unique_ptr<Form> m_ui;
		FrameAcquisition m_frameAcquisition;
		Properties m_properties;
		std::optional<std::string> m_refusal;
	};

	using ReceiveSamplingFrequencyOptions = FrameAcquisitionWidget::ReceiveSamplingFrequencyOptions;
}
