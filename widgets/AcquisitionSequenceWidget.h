#pragma once

#include "model/AcquisitionSequence.h"
#include "widgets/FrameAcquisitionWidget.h"

#include <velquari/Core/Properties.h>

#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::US
{
	class TransducerWidget;

	/// Editor of an `AcquisitionSequence`: frame acquisitions on one transducer, fired in the
	/// default event order. One transducer editor and one frame-acquisition editor per frame
	/// acquisition, shown as pages listed as "Frame Acquisition 1", "Frame Acquisition 2", ...
	///
	/// Edits are staged: each change in a child editor builds a candidate sequence, validates it
	/// and keeps its configuration, and enables "Apply" and "Reset". "Apply" turns the staged
	/// configuration into the applied sequence and emits `acquisitionSequenceChanged`; "Reset"
	/// rebuilds the pages from the applied sequence. A candidate that fails validation is logged
	/// and the last staged configuration stays. A page whose acquisition refused the edit (e.g. a
	/// transducer with fewer elements than its apertures) makes "Apply" refuse too: the reason is
	/// shown below the buttons, the applied sequence stays and nothing is emitted; the next
	/// "Apply" that goes through, or "Reset", clears it. A receiver of the signal may refuse the
	/// sequence in its turn (`refuseApplied`), which shows alike.
	class AcquisitionSequenceWidget : public QWidget
	{
		Q_OBJECT

	public:
		/// `transducerEditable` enables or disables the transducer editor.
		explicit AcquisitionSequenceWidget(QWidget* parent = nullptr, bool transducerEditable = true);
		~AcquisitionSequenceWidget() override;

		/// The applied sequence.
		const AcquisitionSequence& acquisitionSequence() const { return m_acquisitionSequence; }
		/// Replaces the editor's content by `acquisitionSequence` (one page per frame acquisition,
		/// the last one current) without emitting. Throws std::invalid_argument when the sequence
		/// is inconsistent; the editor and the applied sequence then stay as they were.
		void setAcquisitionSequence(const AcquisitionSequence& acquisitionSequence);
		/// Gives the options to every page, now and later; stages nothing.
		void setReceiveSamplingFrequencyOptions(ReceiveSamplingFrequencyOptions options);
		/// Shows `transducer` and stages every page on it; with `applyImmediately` applies (and
		/// emits), otherwise leaves the editor modified.
		void setTransducer(const Transducer& transducer, bool applyImmediately);
		/// Refreshes the buttons: "Apply" and "Reset" while there are staged changes, "-" while
		/// there are at least two frame acquisitions.
		void updateGUI(bool unused = false);
		/// Final assembly and connections; called once by the constructor.
		void initGUI();
		/// Why the last "Apply" was refused, as shown below the buttons; empty when it went through.
		QString applyRefusal() const;
		/// For a receiver of `acquisitionSequenceChanged` that refused the sequence applied (such as a
		/// stream whose memory budget it exceeds): shows `reason` below the buttons as a page's
		/// refusal is shown, makes `running` (the sequence the receiver goes on with) the applied
		/// sequence again, so that "Reset" returns to it, and leaves the edit staged to be mended.
		/// A `running` sequence without frame acquisitions leaves the applied one as it is.
		void refuseApplied(const AcquisitionSequence& running, const std::string& reason);

	Q_SIGNALS:
		void acquisitionSequenceChanged(const Velquari::US::AcquisitionSequence& acquisitionSequence);

	private:
		struct Form;

		void addFrameAcquisitionWidget(FrameAcquisitionWidget* widget);
		void removeFrameAcquisitionWidget(int index);
		void clearFrameAcquisitionWidgets();
		/// Stages the sequence of the current pages on the transducer editor's transducer.
		void frameAcquisitionChanged();
		void applyConfigurationChanges();
		void resetConfigurationChanges();
		void setDefaultParameters();
		void setUserMadeChanges();
		/// Every page's acquisition, recomputed on the transducer editor's transducer.
		std::vector<FrameAcquisition> collectFrameAcquisitions();
		void refreshButtons();
		/// Shows `refusal` below the buttons, or hides the line when it is empty.
		void showApplyRefusal(const QString& refusal);

		std::unique_ptr<Form> m_ui;
		AcquisitionSequence m_acquisitionSequence;
		ReceiveSamplingFrequencyOptions m_receiveSamplingFrequencyOptions;
		Properties m_properties;
		bool m_userMadeChanges = false;
		/// Why the staged pages cannot be applied (a page refused its edit), or nothing.
		std::optional<std::string> m_stagedRefusal;
		std::vector<FrameAcquisitionWidget*> m_frameAcquisitionWidgets;
		TransducerWidget* m_transducerWidget;
	};
}
