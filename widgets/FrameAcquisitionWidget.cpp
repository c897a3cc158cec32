/*
 * Implements one frame-acquisition page: a row of checkable scan-type buttons, fields for the
 * common parameters, and a stack of three mode pages in the order focused, plane wave, diverging,
 * whose indices equal the eventType key values 0, 1 and 2. All state lives as keys in
 * m_properties, in model units. An accepted field edit writes its key and calls
 * createAndSignalFrameAcquisition, which configures a copy of m_frameAcquisition from the keys,
 * records any refusal in m_refusal and emits the result. updateGUI copies keys back to the fields.
 * setFrameAcquisition and setTransducer load into the keys without calling
 * createAndSignalFrameAcquisition.
 */
#include "widgets/FrameAcquisitionWidget.h"

#include <velquari/Core/Log.h>
#include <velquari/Gui/QtHelpers.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <exception>

namespace Velquari::US
{
	namespace
	{
		// Keys shared by the field handlers, setDefaultParameters, writeFrameParameters and
		// updateGUI. kKeyNumberApertures and kKeyNumberEventsPerAperture serve both the plane and
		// the diverging pages, so those pages edit the same two keys.
		constexpr const char* kKeyEndDepth = "endDepth";
		constexpr const char* kKeyPulseFrequency = "pulseFrequency";
		constexpr const char* kKeyPulseLength = "pulseLength";
		constexpr const char* kKeySpeedOfSound = "speedOfSound";
		constexpr const char* kKeyMaxTransmitAperture = "maxTransmitAperture";
		constexpr const char* kKeyMaxReceiveAperture = "maxReceiveAperture";
		constexpr const char* kKeyReceiveSamplingFrequency = "receiveSamplingFrequency";
		constexpr const char* kKeyEventType = "eventType";
		constexpr const char* kKeyFocalDepth = "focalDepth";
		constexpr const char* kKeySteeringAngle = "steeringAngle";
		constexpr const char* kKeyNumberFocusedBeamsTotal = "numberFocusedBeamsTotal";
		constexpr const char* kKeyPlaneAngleRange = "planeAngleRange";
		constexpr const char* kKeyVirtualSourceDistance = "virtualSourceDistance";
		constexpr const char* kKeySteeringAngleRange = "steeringAngleRange";
		constexpr const char* kKeyNumberApertures = "numberApertures";
		constexpr const char* kKeyNumberEventsPerAperture = "numberEventsPerAperture";
		// Sub-block where setTransducer writes the transducer's configuration.
		constexpr const char* kTransducerBlock = "transducer";
		/// Blocks of a saved acquisition that its parameters compute.
		constexpr const char* kDerivedBlocks[] = {"events", "frameGeometry", "metadata", "beamformingRois"};

		// Category for the log line written when configuring throws.
		constexpr const char* kLogCategory = "FrameAcquisitionWidget";
		constexpr const char* kConfigureFailed = "Error configuring the frame acquisition: {}";

		// Used for the degree conversions and for the 30-degree defaults written as kPi / 6.
		constexpr double kPi = 3.141592653589793;

		/// How a field shows a key: the model's unit or MHz, m/s or degrees.
		enum class Unit
		{
			Model,
			// Factor 1,000,000: frequencies in Hz show as MHz, so the default 10,000,000 reads 10.
			Mega,
			// Factor 1000: the default speed of sound 1540000 shows as 1540 in the m/s field.
			Kilo,
			// The model holds radians, and the field shows degrees.
			Degree
		};

		/// Shown value -> model value. Degrees: times pi first, then divided by 180.
		double toModel(double shown, Unit unit)
		{
			// For example, 5 MHz shown gives 5,000,000, and 30 degrees gives 30 * kPi / 180 ≈
			// 0.5236. Unit::Model returns the value unchanged.
			switch (unit)
			{
				case Unit::Mega: return shown * 1000000.0;
				case Unit::Kilo: return shown * 1000.0;
				case Unit::Degree: return shown * kPi / 180.0;
				case Unit::Model: break;
			}
			return shown;
		}

		/// Model value -> shown value. Radians: times 180 first, then divided by pi.
		double toShown(double model, Unit unit)
		{
			// For example, the default angle range kPi / 6 comes back as 30 degrees, and
			// 10,000,000 Hz as 10 MHz.
			switch (unit)
			{
				case Unit::Mega: return model / 1000000.0;
				case Unit::Kilo: return model / 1000.0;
				case Unit::Degree: return model * 180.0 / kPi;
				case Unit::Model: break;
			}
			return model;
		}

		using QtHelpers::createNamed;

		/// A form layout named `name` on `owner`.
		QFormLayout* namedFormLayout(QWidget* owner, const char* name)
		{
			// Constructing the layout with owner installs it on owner, so owner needs no other
			// layout.
			auto* layout = new QFormLayout(owner);
			layout->setObjectName(QString::fromUtf8(name));
			return layout;
		}

		/// A label and a field in row `row` of `layout`, both children of `parent`.
		template <class Field>
		Field* addRow(QFormLayout* layout, QWidget* parent, int row, QLabel*& label, const char* labelName,
		              const char* fieldName)
		{
			// The label is returned through the reference, so the caller's Form member is filled
			// as well.
			label = createNamed<QLabel>(parent, labelName);
			layout->setWidget(row, QFormLayout::LabelRole, label);
			auto* field = createNamed<Field>(parent, fieldName);
			layout->setWidget(row, QFormLayout::FieldRole, field);
			return field;
		}

		// Fields left without setRange keep Qt's default range of 0 to 99.99 (0 to 99 for
		// QSpinBox). Pulse frequency, focal depth, plane angle range and virtual source distance
		// are such fields.
		void setRange(QDoubleSpinBox* box, double min, double max, double step)
		{
			box->setMinimum(min);
			box->setMaximum(max);
			box->setSingleStep(step);
		}

		void setRange(QSpinBox* box, int min, int max)
		{
			box->setMinimum(min);
			box->setMaximum(max);
		}
	}

	// Pointers to the page's widgets, created by setupUi; the handlers in initGUI and updateGUI
	// reach the fields through them.
	struct FrameAcquisitionWidget::Form
	{
		QVBoxLayout* verticalLayout;
		QGroupBox* scanTypeButtonsGroupBox;
		QHBoxLayout* horizontalLayout;
		QPushButton* focusedButton;
		QPushButton* planeWaveButton;
		QPushButton* divergingWaveButton;
		QButtonGroup* scanTypeButtonGroup;
		QWidget* generalParametersWidget;
		QFormLayout* formLayout_4;
		QLabel* endDepthLabel;
		QDoubleSpinBox* endDepthDoubleSpinBox;
		QLabel* pulseFrequencyLabel;
		QDoubleSpinBox* pulseFrequencyDoubleSpinBox;
		QLabel* pulseLengthLabel;
		QDoubleSpinBox* pulseLengthDoubleSpinBox;
		QLabel* speedOfSoundLabel;
		QDoubleSpinBox* speedOfSoundDoubleSpinBox;
		QLabel* transmitApertureLabel;
		QSpinBox* transmitApertureSpinBox;
		QLabel* receiveApertureLabel;
		QSpinBox* receiveApertureSpinBox;
		QLabel* receiveSamplingFrequencyLabel;
		QDoubleSpinBox* receiveSamplingFrequencyDoubleSpinBox;
		QStackedWidget* specificParametersStackedWidget;
		QWidget* focused;
		QVBoxLayout* verticalLayout_2;
		QGroupBox* focusedGroupBox;
		QFormLayout* formLayout;
		QLabel* focalDepthLabel;
		QDoubleSpinBox* focalDepthDoubleSpinBox;
		QLabel* steeringAngleLabel;
		QDoubleSpinBox* steeringAngleDoubleSpinBox;
		QLabel* numberBeamsLabel;
		QSpinBox* numberBeamsSpinBox;
		QWidget* plane;
		QVBoxLayout* verticalLayout_3;
		QGroupBox* planeGroupBox;
		QFormLayout* formLayout_2;
		QLabel* planeAngleRangeLabel;
		QDoubleSpinBox* planeAngleRangeDoubleSpinBox;
		QLabel* numberPlaneAperturesLabel;
		QSpinBox* numberPlaneAperturesSpinBox;
		QLabel* numberPlanesLabel;
		QSpinBox* numberPlanesSpinBox;
		QWidget* diverging;
		QVBoxLayout* verticalLayout_4;
		QGroupBox* divergingGroupBox;
		QFormLayout* formLayout_3;
		QLabel* virtualSourceDistanceLabel;
		QDoubleSpinBox* virtualSourceDistanceDoubleSpinBox;
		QLabel* steeringAngleRangeLabel;
		QDoubleSpinBox* steeringAngleRangeDoubleSpinBox;
		QLabel* numberDivergingAperturesLabel;
		QSpinBox* numberDivergingAperturesSpinBox;
		QLabel* numberDivergingLabel;
		QSpinBox* numberDivergingSpinBox;

		void setupUi(QWidget* editor)
		{
			if (editor->objectName().isEmpty())
				editor->setObjectName(QString::fromUtf8("FrameAcquisitionWidget"));
			editor->resize(369, 395);
			verticalLayout = new QVBoxLayout(editor);
			verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
			int left = 0, top = 0, right = 0, bottom = 0;
			verticalLayout->getContentsMargins(&left, &top, &right, &bottom);
			// Only the left margin is zeroed; the others keep the values just read.
			verticalLayout->setContentsMargins(0, top, right, bottom);

			// Built top to bottom: scan-type buttons, common fields, then the mode stack, each
			// added to verticalLayout in that order.
			setupScanTypeButtons(editor);
			setupGeneralParameters(editor);
			setupSpecificParameters(editor);

			retranslateUi(editor);
			// Shows the plane page until updateGUI selects the page that matches eventType.
			specificParametersStackedWidget->setCurrentIndex(1);
			QMetaObject::connectSlotsByName(editor);
		}

		void setupScanTypeButtons(QWidget* editor)
		{
			scanTypeButtonsGroupBox = createNamed<QGroupBox>(editor, "scanTypeButtonsGroupBox");
			horizontalLayout = new QHBoxLayout(scanTypeButtonsGroupBox);
			horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
			// QButtonGroup is exclusive by default, so checking one of the three buttons unchecks
			// the others, and each change fires toggled.
			scanTypeButtonGroup = new QButtonGroup(editor);
			scanTypeButtonGroup->setObjectName(QString::fromUtf8("scanTypeButtonGroup"));
			// Buttons are created in the order focused, plane, diverging, the same order as the
			// buttons array in updateGUI and the eventType values.
			for (auto [button, name] : {std::pair{&focusedButton, "focusedButton"},
			                            std::pair{&planeWaveButton, "planeWaveButton"},
			                            std::pair{&divergingWaveButton, "divergingWaveButton"}})
			{
				*button = createNamed<QPushButton>(scanTypeButtonsGroupBox, name);
				(*button)->setCheckable(true);
				scanTypeButtonGroup->addButton(*button);
				horizontalLayout->addWidget(*button);
			}
			verticalLayout->addWidget(scanTypeButtonsGroupBox);
		}

		void setupGeneralParameters(QWidget* editor)
		{
			QWidget* w = generalParametersWidget = createNamed<QWidget>(editor, "generalParametersWidget");
			QFormLayout* l = formLayout_4 = namedFormLayout(w, "formLayout_4");
			endDepthDoubleSpinBox = addRow<QDoubleSpinBox>(l, w, 0, endDepthLabel, "endDepthLabel", "endDepthDoubleSpinBox");
			// End depth in mm from 0 to 160 in steps of 5; the positiveOnly check in initGUI
			// refuses 0 itself.
			setRange(endDepthDoubleSpinBox, 0, 160, 5);
			pulseFrequencyDoubleSpinBox = addRow<QDoubleSpinBox>(l, w, 1, pulseFrequencyLabel, "pulseFrequencyLabel",
			                                                     "pulseFrequencyDoubleSpinBox");
			pulseLengthDoubleSpinBox =
			    addRow<QDoubleSpinBox>(l, w, 2, pulseLengthLabel, "pulseLengthLabel", "pulseLengthDoubleSpinBox");
			setRange(pulseLengthDoubleSpinBox, 0.5, 10, 0.5);
			// Set before initGUI connects the fields, so no key is written; updateGUI later shows
			// the key's value.
			pulseLengthDoubleSpinBox->setValue(0.5);
			speedOfSoundDoubleSpinBox =
			    addRow<QDoubleSpinBox>(l, w, 3, speedOfSoundLabel, "speedOfSoundLabel", "speedOfSoundDoubleSpinBox");
			// Shown in m/s; after Unit::Kilo, 500 to 2500 are 500,000 to 2,500,000 in the model.
			setRange(speedOfSoundDoubleSpinBox, 500, 2500, 10);
			transmitApertureSpinBox =
			    addRow<QSpinBox>(l, w, 4, transmitApertureLabel, "transmitApertureLabel", "transmitApertureSpinBox");
			// Apertures of 1 to 128 elements, for transmit here and receive below.
			setRange(transmitApertureSpinBox, 1, 128);
			receiveApertureSpinBox =
			    addRow<QSpinBox>(l, w, 5, receiveApertureLabel, "receiveApertureLabel", "receiveApertureSpinBox");
			setRange(receiveApertureSpinBox, 1, 128);
			// No range here; setReceiveSamplingFrequencyOptions sets it.
			receiveSamplingFrequencyDoubleSpinBox =
			    addRow<QDoubleSpinBox>(l, w, 6, receiveSamplingFrequencyLabel, "receiveSamplingFrequencyLabel",
			                           "receiveSamplingFrequencyDoubleSpinBox");
			verticalLayout->addWidget(w);
		}

		/// A page of the mode's stack: a group box with a form layout inside a vertical layout.
		static QFormLayout* modePage(QStackedWidget* stack, QWidget*& page, const char* pageName, QVBoxLayout*& box,
		                             const char* boxName, QGroupBox*& group, const char* groupName, QFormLayout*& form,
		                             const char* formName)
		{
			// Each call appends one page to the stack, so the call order fixes the page indices.
			page = createNamed<QWidget>(stack, pageName);
			box = new QVBoxLayout(page);
			box->setObjectName(QString::fromUtf8(boxName));
			group = createNamed<QGroupBox>(page, groupName);
			form = namedFormLayout(group, formName);
			box->addWidget(group);
			stack->addWidget(page);
			return form;
		}

		void setupSpecificParameters(QWidget* editor)
		{
			QStackedWidget* s = specificParametersStackedWidget =
			    createNamed<QStackedWidget>(editor, "specificParametersStackedWidget");

			// The focused page is stack index 0, plane 1 and diverging 2, the same values the
			// eventType key takes.
			QFormLayout* l = modePage(s, focused, "focused", verticalLayout_2, "verticalLayout_2", focusedGroupBox,
			                          "focusedGroupBox", formLayout, "formLayout");
			QWidget* g = focusedGroupBox;
			focalDepthDoubleSpinBox =
			    addRow<QDoubleSpinBox>(l, g, 0, focalDepthLabel, "focalDepthLabel", "focalDepthDoubleSpinBox");
			steeringAngleDoubleSpinBox =
			    addRow<QDoubleSpinBox>(l, g, 1, steeringAngleLabel, "steeringAngleLabel", "steeringAngleDoubleSpinBox");
			// Degrees from -70 to 70, stored as radians through Unit::Degree.
			setRange(steeringAngleDoubleSpinBox, -70, 70, 1);
			numberBeamsSpinBox = addRow<QSpinBox>(l, g, 2, numberBeamsLabel, "numberBeamsLabel", "numberBeamsSpinBox");
			// Focused mode allows 1 to 512 beams in total.
			setRange(numberBeamsSpinBox, 1, 512);

			l = modePage(s, plane, "plane", verticalLayout_3, "verticalLayout_3", planeGroupBox, "planeGroupBox",
			             formLayout_2, "formLayout_2");
			g = planeGroupBox;
			planeAngleRangeDoubleSpinBox = addRow<QDoubleSpinBox>(l, g, 0, planeAngleRangeLabel, "planeAngleRangeLabel",
			                                                      "planeAngleRangeDoubleSpinBox");
			numberPlaneAperturesSpinBox = addRow<QSpinBox>(l, g, 1, numberPlaneAperturesLabel,
			                                               "numberPlaneAperturesLabel", "numberPlaneAperturesSpinBox");
			// 1 to 128 apertures; this field and the diverging one write the same key.
			setRange(numberPlaneAperturesSpinBox, 1, 128);
			numberPlanesSpinBox = addRow<QSpinBox>(l, g, 2, numberPlanesLabel, "numberPlanesLabel", "numberPlanesSpinBox");
			// 1 to 512 emissions per aperture, a key shared with the diverging page.
			setRange(numberPlanesSpinBox, 1, 512);

			l = modePage(s, diverging, "diverging", verticalLayout_4, "verticalLayout_4", divergingGroupBox,
			             "divergingGroupBox", formLayout_3, "formLayout_3");
			g = divergingGroupBox;
			virtualSourceDistanceDoubleSpinBox =
			    addRow<QDoubleSpinBox>(l, g, 0, virtualSourceDistanceLabel, "virtualSourceDistanceLabel",
			                           "virtualSourceDistanceDoubleSpinBox");
			steeringAngleRangeDoubleSpinBox = addRow<QDoubleSpinBox>(
			    l, g, 1, steeringAngleRangeLabel, "steeringAngleRangeLabel", "steeringAngleRangeDoubleSpinBox");
			setRange(steeringAngleRangeDoubleSpinBox, -70, 70, 1);
			// Set before initGUI connects, so no key is written here.
			steeringAngleRangeDoubleSpinBox->setValue(0);
			numberDivergingAperturesSpinBox =
			    addRow<QSpinBox>(l, g, 2, numberDivergingAperturesLabel, "numberDivergingAperturesLabel",
			                     "numberDivergingAperturesSpinBox");
			// Same range and key as the plane page's aperture field.
			setRange(numberDivergingAperturesSpinBox, 1, 128);
			numberDivergingSpinBox =
			    addRow<QSpinBox>(l, g, 3, numberDivergingLabel, "numberDivergingLabel", "numberDivergingSpinBox");
			// Same range and key as the plane page's emissions field.
			setRange(numberDivergingSpinBox, 1, 512);

			verticalLayout->addWidget(s);
		}

		void retranslateUi(QWidget*)
		{
			// Texts are looked up in the "FrameAcquisitionWidget" context; suffixes name the shown
			// units that Unit converts.
			const auto tr = [](const char* text) { return QCoreApplication::translate("FrameAcquisitionWidget", text); };
			scanTypeButtonsGroupBox->setTitle(tr("Scan Type"));
			focusedButton->setText(tr("Focused"));
			planeWaveButton->setText(tr("Plane"));
			divergingWaveButton->setText(tr("Diverging"));
			endDepthLabel->setText(tr("End depth"));
			endDepthDoubleSpinBox->setSuffix(tr("mm"));
			pulseFrequencyLabel->setText(tr("Pulse frequency"));
			pulseFrequencyDoubleSpinBox->setSuffix(tr("MHz"));
			pulseLengthLabel->setText(tr("Pulse length [cycles]"));
			speedOfSoundLabel->setText(tr("Speed of sound"));
			speedOfSoundDoubleSpinBox->setSuffix(tr("m/s"));
			transmitApertureLabel->setText(tr("Transmit aperture"));
			receiveApertureLabel->setText(tr("Receive aperture"));
			receiveSamplingFrequencyLabel->setText(tr("Receive sampling frequency"));
			receiveSamplingFrequencyDoubleSpinBox->setSuffix(tr("MHz"));
			focusedGroupBox->setTitle(tr("Focused"));
			focalDepthLabel->setText(tr("Focal depth"));
			focalDepthDoubleSpinBox->setSuffix(tr("mm"));
			steeringAngleLabel->setText(tr("Steering angle"));
			steeringAngleDoubleSpinBox->setSuffix(tr("\302\260"));
			numberBeamsLabel->setText(tr("Number beams"));
			planeGroupBox->setTitle(tr("Plane Wave"));
			planeAngleRangeLabel->setText(tr("Plane angle range"));
			planeAngleRangeDoubleSpinBox->setSuffix(tr("\302\260"));
			numberPlaneAperturesLabel->setText(tr("Number apertures"));
			numberPlanesLabel->setText(tr("Number emissions per aperture"));
			divergingGroupBox->setTitle(tr("Diverging Wave"));
			virtualSourceDistanceLabel->setText(tr("Virtual source distance"));
			virtualSourceDistanceDoubleSpinBox->setSuffix(tr("mm"));
			steeringAngleRangeLabel->setText(tr("Steering angle range"));
			steeringAngleRangeDoubleSpinBox->setSuffix(tr("\302\260"));
			numberDivergingAperturesLabel->setText(tr("Number apertures"));
			numberDivergingLabel->setText(tr("Number emission per aperture"));
		}
	};

	// setupUi runs first, then initGUI connects the fields, then setDefaultParameters writes every
	// key, shows it and emits a first acquisition. An owner connecting after construction does not
	// receive that emission.
	FrameAcquisitionWidget::FrameAcquisitionWidget(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Form>())
	{
		m_ui->setupUi(this);
		initGUI();
		setDefaultParameters();
	}

	FrameAcquisitionWidget::~FrameAcquisitionWidget() = default;

	void FrameAcquisitionWidget::initGUI()
	{
		// toggled also fires for the button being unchecked, and only the newly checked one
		// switches the type. The button is the context object, so the connection ends with it.
		const auto onChecked = [this](QPushButton* button, void (FrameAcquisitionWidget::*switchTo)()) {
			connect(button, &QPushButton::toggled, button, [this, switchTo](bool checked) {
				if (checked)
					(this->*switchTo)();
			});
		};
		// An accepted value writes its key (double or int), then the acquisition is recomputed and announced.
		const auto onDouble = [this](QDoubleSpinBox* box, const char* key, Unit unit, bool positiveOnly) {
			connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), box, [this, key, unit, positiveOnly](double v) {
				// !(v > 0) also rejects NaN. Zero or negative values leave the key and the
				// acquisition as they were.
				if (positiveOnly && !(v > 0))
					return;
				m_properties.setParam(key, toModel(v, unit));
				createAndSignalFrameAcquisition();
			});
		};
		const auto onCount = [this](QSpinBox* box, const char* key) {
			connect(box, qOverload<int>(&QSpinBox::valueChanged), box, [this, key](int v) {
				// Counts below 1 are ignored, though every count field already has a minimum of 1.
				if (v <= 0)
					return;
				m_properties.setParam(key, v);
				createAndSignalFrameAcquisition();
			});
		};

		Form& ui = *m_ui;
		onChecked(ui.focusedButton, &FrameAcquisitionWidget::switchFocused);
		onChecked(ui.planeWaveButton, &FrameAcquisitionWidget::switchPlaneWave);
		onChecked(ui.divergingWaveButton, &FrameAcquisitionWidget::switchDivergingWave);
		// positiveOnly is false only for the three angle fields, which may be zero or negative.
		onDouble(ui.endDepthDoubleSpinBox, kKeyEndDepth, Unit::Model, true);
		onDouble(ui.pulseFrequencyDoubleSpinBox, kKeyPulseFrequency, Unit::Mega, true);
		onDouble(ui.pulseLengthDoubleSpinBox, kKeyPulseLength, Unit::Model, true);
		onDouble(ui.speedOfSoundDoubleSpinBox, kKeySpeedOfSound, Unit::Kilo, true);
		onCount(ui.transmitApertureSpinBox, kKeyMaxTransmitAperture);
		onCount(ui.receiveApertureSpinBox, kKeyMaxReceiveAperture);
		onDouble(ui.receiveSamplingFrequencyDoubleSpinBox, kKeyReceiveSamplingFrequency, Unit::Mega, true);
		onDouble(ui.focalDepthDoubleSpinBox, kKeyFocalDepth, Unit::Model, true);
		onDouble(ui.steeringAngleDoubleSpinBox, kKeySteeringAngle, Unit::Degree, false);
		onCount(ui.numberBeamsSpinBox, kKeyNumberFocusedBeamsTotal);
		onDouble(ui.planeAngleRangeDoubleSpinBox, kKeyPlaneAngleRange, Unit::Degree, false);
		// The plane and diverging aperture fields write the same key, as do their emission fields
		// further down.
		onCount(ui.numberPlaneAperturesSpinBox, kKeyNumberApertures);
		onCount(ui.numberPlanesSpinBox, kKeyNumberEventsPerAperture);
		onDouble(ui.virtualSourceDistanceDoubleSpinBox, kKeyVirtualSourceDistance, Unit::Model, true);
		onDouble(ui.steeringAngleRangeDoubleSpinBox, kKeySteeringAngleRange, Unit::Degree, false);
		onCount(ui.numberDivergingAperturesSpinBox, kKeyNumberApertures);
		onCount(ui.numberDivergingSpinBox, kKeyNumberEventsPerAperture);
	}

	void FrameAcquisitionWidget::setDefaultParameters()
	{
		Properties& p = m_properties;
		// Clearing also drops any transducer and derived blocks; setTransducer must write the
		// transducer again.
		p.clear();
		p.setParam(kKeyEndDepth, 20);
		p.setParam(kKeyPulseFrequency, 2000000.0);
		p.setParam(kKeyPulseLength, 2.0);
		p.setParam(kKeySpeedOfSound, 1540000.0);
		p.setParam(kKeyMaxTransmitAperture, 64);
		p.setParam(kKeyMaxReceiveAperture, 64);
		p.setParam(kKeyReceiveSamplingFrequency, 10000000.0);
		// 0 selects the focused page and button in updateGUI.
		p.setParam(kKeyEventType, 0);
		p.setParam(kKeyFocalDepth, 40);
		p.setParam(kKeySteeringAngle, 0.0);
		p.setParam(kKeyNumberFocusedBeamsTotal, 16);
		// kPi / 6 shows as 30 degrees in the angle fields.
		p.setParam(kKeyPlaneAngleRange, kPi / 6);
		p.setParam(kKeyVirtualSourceDistance, 10.0);
		p.setParam(kKeySteeringAngleRange, kPi / 6);
		p.setParam(kKeyNumberApertures, 4);
		p.setParam(kKeyNumberEventsPerAperture, 16);
		// Shows every key before the first configure and emission.
		updateGUI(false);
		createAndSignalFrameAcquisition();
	}

	// The values 0, 1 and 2 are also the stack page indices and the button order used by
	// updateGUI.
	void FrameAcquisitionWidget::switchFocused() { switchEventType(0); }

	void FrameAcquisitionWidget::switchPlaneWave() { switchEventType(1); }

	void FrameAcquisitionWidget::switchDivergingWave() { switchEventType(2); }

	void FrameAcquisitionWidget::switchEventType(int eventType)
	{
		// Only the type key changes; the mode keys keep their values, so switching back restores
		// the same fields.
		m_properties.setParam(kKeyEventType, eventType);
		updateGUI(false);
		createAndSignalFrameAcquisition();
	}

	namespace
	{
		// Copies a FrameParameters into the keys: the common values always, and only the block of
		// its own event type. Keys of the other modes keep whatever they held.
		void writeFrameParameters(Properties& p, const FrameParameters& parameters)
		{
			p.setParam(kKeyEventType, static_cast<int>(parameters.eventType));
			p.setParam(kKeyEndDepth, parameters.endDepth);
			p.setParam(kKeyPulseFrequency, parameters.pulseFrequency);
			p.setParam(kKeyPulseLength, parameters.pulseLength);
			p.setParam(kKeySpeedOfSound, parameters.speedOfSound);
			p.setParam(kKeyMaxTransmitAperture, parameters.maxTransmitAperture);
			p.setParam(kKeyMaxReceiveAperture, parameters.maxReceiveAperture);
			p.setParam(kKeyReceiveSamplingFrequency, parameters.receiveSamplingFrequency);
			switch (parameters.eventType)
			{
				case EventType::Focused:
					p.setParam(kKeyFocalDepth, parameters.focused.focalDepth);
					p.setParam(kKeySteeringAngle, parameters.focused.steeringAngle);
					p.setParam(kKeyNumberFocusedBeamsTotal, parameters.focused.numberFocusedBeamsTotal);
					break;
				case EventType::PlaneWave:
					p.setParam(kKeyPlaneAngleRange, parameters.planeWave.planeAngleRange);
					p.setParam(kKeyNumberApertures, parameters.planeWave.numberApertures);
					p.setParam(kKeyNumberEventsPerAperture, parameters.planeWave.numberEventsPerAperture);
					break;
				case EventType::DivergingWave:
					p.setParam(kKeyVirtualSourceDistance, parameters.divergingWave.virtualSourceDistance);
					p.setParam(kKeySteeringAngleRange, parameters.divergingWave.steeringAngleRange);
					p.setParam(kKeyNumberApertures, parameters.divergingWave.numberApertures);
					p.setParam(kKeyNumberEventsPerAperture, parameters.divergingWave.numberEventsPerAperture);
					break;
			}
		}
	}

	// Returns false only when configuring threw. A refusal reported by configureChecked still
	// stores the configured copy and returns true, so the caller emits.
	bool FrameAcquisitionWidget::configureFrameAcquisition()
	{
		// Computed on a copy: an exception must not leave a half-configured acquisition behind,
		// nor pass through Qt's signal delivery.
		try
		{
			// The keys hold parameters: what they compute (events, geometry, metadata, regions)
			// is computed again, never taken over from an acquisition shown before.
			Properties parameters(m_properties);
			for (const char* block : kDerivedBlocks)
				parameters.deleteSubProperty(block);
			FrameAcquisition configured(m_frameAcquisition);
			// configureChecked returns an optional reason; an empty result clears an earlier
			// refusal.
			m_refusal = configured.configureChecked(&parameters);
			m_frameAcquisition = configured;
			return true;
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, kLogCategory, kConfigureFailed, e.what());
			// The exception text becomes the refusal for an owner reading refusal(), while
			// m_frameAcquisition keeps its previous value.
			m_refusal = e.what();
			return false;
		}
	}

	void FrameAcquisitionWidget::createAndSignalFrameAcquisition()
	{
		// Emits only after a configuration that did not throw.
		if (configureFrameAcquisition())
			Q_EMIT frameAcquisitionChanged(m_frameAcquisition);
	}

	void FrameAcquisitionWidget::setFrameAcquisition(const FrameAcquisition& frameAcquisition)
	{
		// Loads the acquisition without configuring it or emitting. Its configuration also fills
		// m_properties with derived blocks, which configureFrameAcquisition drops before the next
		// configure.
		m_frameAcquisition = frameAcquisition;
		// Any earlier refusal is cleared, since the loaded acquisition is taken as it is.
		m_refusal.reset();
		frameAcquisition.configuration(&m_properties);
		// Its own parameters, also when it is saved as its events (they no longer reproduce it
		// exactly): the fields and the next edit start from them.
		if (const std::optional<FrameParameters>& parameters = frameAcquisition.frameParameters())
			writeFrameParameters(m_properties, *parameters);
		// Shows the loaded keys and selects the page of its event type.
		updateGUI(false);
	}

	void FrameAcquisitionWidget::setTransducer(const Transducer& transducer)
	{
		// Writes the transducer into the "transducer" sub-block and reconfigures without emitting.
		// The acquisition and the refusal read afterwards reflect the new transducer.
		transducer.configuration(m_properties.subProperties(kTransducerBlock, true));
		configureFrameAcquisition();
	}

	void FrameAcquisitionWidget::setReceiveSamplingFrequencyOptions(ReceiveSamplingFrequencyOptions options)
	{
		QDoubleSpinBox* field = m_ui->receiveSamplingFrequencyDoubleSpinBox;
		QLabel* label = m_ui->receiveSamplingFrequencyLabel;
		const auto show = [&] {
			field->show();
			label->show();
		};
		// Three alternatives. None hides and disables the field and sets the key to 0.
		// Unrestricted shows the field with 0 to 99.99 MHz. A min/max range clamps the key in Hz
		// and limits the field to that range in MHz.
		std::visit(
		    [&](const auto& option) {
			    using Option = std::decay_t<decltype(option)>;
			    if constexpr (std::is_same_v<Option, std::monostate>)
			    {
				    field->setEnabled(false);
				    field->hide();
				    label->hide();
				    m_properties.setParam(kKeyReceiveSamplingFrequency, 0.0);
			    }
			    else if constexpr (std::is_same_v<Option, ReceiveSamplingFrequencyUnrestricted>)
			    {
				    show();
				    field->setEnabled(true);
				    // Enabling again undoes an earlier call without options.
				    field->setRange(0, 99.99);
			    }
			    else
			    {
				    double f = 0;
				    m_properties.param(kKeyReceiveSamplingFrequency, f);
				    // Clamped in model units: with min 10,000,000 and max 40,000,000, a key of
				    // 50,000,000 becomes 40,000,000, while a value inside the range is kept.
				    const double clamped = option.max < f ? option.max : (f < option.min ? option.min : f);
				    m_properties.setParam(kKeyReceiveSamplingFrequency, clamped);
				    show();
				    // A range of a single value leaves nothing to choose, so the field is
				    // disabled.
				    field->setEnabled(!(option.min == option.max));
				    // A range that excludes the shown value makes the field emit, as an edit would.
				    field->setRange(option.min / 1000000.0, option.max / 1000000.0);
			    }
		    },
		    options);
		// Shows the stored and possibly clamped key in every field.
		updateGUI(false);
	}

	void FrameAcquisitionWidget::updateGUI(bool eventTypeOnly)
	{
		Form& ui = *m_ui;
		// Reads a key and converts it to the unit the field shows.
		const auto number = [this](const char* key, Unit unit = Unit::Model) {
			double value = 0;
			m_properties.param(key, value);
			return toShown(value, unit);
		};
		const auto count = [this](const char* key) {
			int value = 0;
			m_properties.param(key, value);
			return value;
		};
		// eventTypeOnly skips the fields and only selects the page and button.
		if (!eventTypeOnly)
		{
			QtHelpers::setSilent(ui.endDepthDoubleSpinBox, number(kKeyEndDepth));
			QtHelpers::setSilent(ui.pulseFrequencyDoubleSpinBox, number(kKeyPulseFrequency, Unit::Mega));
			QtHelpers::setSilent(ui.pulseLengthDoubleSpinBox, number(kKeyPulseLength));
			QtHelpers::setSilent(ui.speedOfSoundDoubleSpinBox, number(kKeySpeedOfSound, Unit::Kilo));
			QtHelpers::setSilent(ui.transmitApertureSpinBox, count(kKeyMaxTransmitAperture));
			QtHelpers::setSilent(ui.receiveApertureSpinBox, count(kKeyMaxReceiveAperture));
			QtHelpers::setSilent(ui.receiveSamplingFrequencyDoubleSpinBox,
			                     number(kKeyReceiveSamplingFrequency, Unit::Mega));
			QtHelpers::setSilent(ui.numberBeamsSpinBox, count(kKeyNumberFocusedBeamsTotal));
			QtHelpers::setSilent(ui.focalDepthDoubleSpinBox, number(kKeyFocalDepth));
			QtHelpers::setSilent(ui.steeringAngleDoubleSpinBox, number(kKeySteeringAngle, Unit::Degree));
			QtHelpers::setSilent(ui.planeAngleRangeDoubleSpinBox, number(kKeyPlaneAngleRange, Unit::Degree));
			QtHelpers::setSilent(ui.numberPlaneAperturesSpinBox, count(kKeyNumberApertures));
			QtHelpers::setSilent(ui.numberPlanesSpinBox, count(kKeyNumberEventsPerAperture));
			QtHelpers::setSilent(ui.virtualSourceDistanceDoubleSpinBox, number(kKeyVirtualSourceDistance));
			QtHelpers::setSilent(ui.steeringAngleRangeDoubleSpinBox, number(kKeySteeringAngleRange, Unit::Degree));
			// Both aperture fields show the same key, as do both emission fields.
			QtHelpers::setSilent(ui.numberDivergingAperturesSpinBox, count(kKeyNumberApertures));
			QtHelpers::setSilent(ui.numberDivergingSpinBox, count(kKeyNumberEventsPerAperture));
		}

		const int eventType = count(kKeyEventType);
		QPushButton* buttons[] = {ui.focusedButton, ui.planeWaveButton, ui.divergingWaveButton};
		// An eventType outside 0 to 2 leaves the page and the buttons unchanged.
		if (eventType < 0 || eventType > 2)
			return;
		ui.specificParametersStackedWidget->setCurrentIndex(eventType);
		// Checking this button makes the exclusive group uncheck the other two.
		QtHelpers::setSilent(buttons[eventType], true);
	}
}
