/*
 * Qt panel that edits the parameters of a simulated channel-data stream and starts or stops it.
 * The constructor builds the widgets with `Form::setupUi`, then `initGUI` connects each widget to
 * a handler that sends the widget values to the stream through `withStream`. `withStream` does
 * nothing until `init` has found a `SimulatedChannelDataStream` and set `m_bound`, so edits made
 * before that never reach a stream. `updateGUI` reads the stream's values back into the widgets
 * without emitting signals. It runs after edits the stream may refuse, and it is queued to the GUI
 * thread on the stream's state changes and destruction. The destructor cuts those connections
 * before anything else.
 */
#include "widgets/SimulatedChannelDataStreamController.h"

#include "model/ChannelDataLayout.h"
#include "simulation/SimulatedChannelDataStream.h"
#include "widgets/AcquisitionSequenceWidget.h"

#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <array>
#include <optional>
#include <string>
#include <stdexcept>

namespace Velquari::US
{
	namespace
	{
		// Used both as the translation context for every `QCoreApplication::translate` call and as
		// the label passed to `QtHelpers::runCatching`.
		constexpr const char* kContext = "SimulatedChannelDataStreamController";
		// Thrown by `init` when `stream()` is not a `SimulatedChannelDataStream`.
		constexpr const char* kIncorrectStreamType =
		    "SimulatedChannelDataStreamController::init was provided with incorrect stream type";

		using QtHelpers::createNamed;

		/// A combo box with `count` items, their texts set by `retranslateUi`.
		QComboBox* addComboBox(QWidget* parent, const char* name, int count)
		{
			// The items start with empty text so that `retranslateUi` can address them by index.
			// `count` must cover every index set there; for example, the layout combos need 3
			// items for indexes 0 to 2.
			auto* box = createNamed<QComboBox>(parent, name);
			for (int i = 0; i < count; ++i)
				box->addItem(QString());
			return box;
		}
	}

	// Holds only pointers. Every widget and layout is created with the panel, or one of its
	// children, as parent, so Qt deletes them with the panel.
	struct SimulatedChannelDataStreamController::Form
	{
		QGridLayout* mainLayout;
		QLabel* targetFrameRateLabel;
		QDoubleSpinBox* targetFrameRateDoubleSpinBox;
		QLabel* echoAmplitudeLabel;
		QDoubleSpinBox* echoAmplitudeDoubleSpinBox;
		QLabel* transmitAmplitudeLabel;
		QDoubleSpinBox* transmitAmplitudeDoubleSpinBox;
		QLabel* noiseAmplitudeLabel;
		QDoubleSpinBox* noiseAmplitudeDoubleSpinBox;
		QLabel* simulatorLabel;
		QComboBox* simulatorComboBox;
		QWidget* phantomOriginWidget;
		QGridLayout* gridLayout;
		QLabel* phantomOriginLabel;
		QDoubleSpinBox* phantomOriginXDoubleSpinBox;
		QDoubleSpinBox* phantomOriginYDoubleSpinBox;
		QDoubleSpinBox* phantomOriginZDoubleSpinBox;
		QLabel* phantomTypeLabel;
		QComboBox* phantomTypeCompoBox;
		QWidget* pulseEchoSequenceWidget;
		QVBoxLayout* verticalLayout;
		QGroupBox* advancedParametersGroupBox;
		QGridLayout* gridLayout_2;
		QWidget* interEventPhantomMotionWidget;
		QGridLayout* gridLayout_3;
		QLabel* interEventPhantomMotionLabel;
		QDoubleSpinBox* interEventPhantomMotionXDoubleSpinBox;
		QDoubleSpinBox* interEventPhantomMotionYDoubleSpinBox;
		QDoubleSpinBox* interEventPhantomMotionZDoubleSpinBox;
		QLabel* dataTypeLabel;
		QComboBox* dataTypeComboBox;
		QGroupBox* channelDataLayoutGroupBox;
		QFormLayout* formLayout;
		QLabel* dataLayoutXLabel;
		QComboBox* dataLayoutXComboBox;
		QLabel* dataLayoutYLabel;
		QComboBox* dataLayoutYComboBox;
		QLabel* dataLayoutZLabel;
		QComboBox* dataLayoutZComboBox;
		QPushButton* startStopPushButton;

		/// The layout combo boxes of memory axes x, y and z.
		std::array<QComboBox*, 3> layoutComboBoxes() const
		{
			return {dataLayoutXComboBox, dataLayoutYComboBox, dataLayoutZComboBox};
		}

		// Lays out `mainLayout` from row 0 (frame rate) to row 9 (start/stop button). `initGUI`
		// later adds the acquisition-sequence editor into `verticalLayout`.
		void setupUi(QWidget* panel)
		{
			// An object name the panel already has is kept.
			if (panel->objectName().isEmpty())
				panel->setObjectName(QString::fromUtf8("SimulatedChannelDataStreamController"));
			panel->resize(182, 470);
			mainLayout = new QGridLayout(panel);
			mainLayout->setObjectName(QString::fromUtf8("mainLayout"));
			mainLayout->setContentsMargins(9, 9, 9, 9);

			targetFrameRateLabel = createNamed<QLabel>(panel, "targetFrameRateLabel");
			mainLayout->addWidget(targetFrameRateLabel, 0, 0);
			targetFrameRateDoubleSpinBox = createNamed<QDoubleSpinBox>(panel, "targetFrameRateDoubleSpinBox");
			// The range is 0.01–50 Hz with a start value of 30. This value is set before `initGUI`
			// connects the box, so it sends nothing to any stream.
			targetFrameRateDoubleSpinBox->setMinimum(0.01);
			targetFrameRateDoubleSpinBox->setMaximum(50.0);
			targetFrameRateDoubleSpinBox->setValue(30.0);
			mainLayout->addWidget(targetFrameRateDoubleSpinBox, 0, 1);
			echoAmplitudeLabel = createNamed<QLabel>(panel, "echoAmplitudeLabel");
			mainLayout->addWidget(echoAmplitudeLabel, 1, 0);
			echoAmplitudeDoubleSpinBox = createNamed<QDoubleSpinBox>(panel, "echoAmplitudeDoubleSpinBox");
			// The amplitude boxes keep `QDoubleSpinBox`'s default range of 0 to 99.99.
			mainLayout->addWidget(echoAmplitudeDoubleSpinBox, 1, 1);
			transmitAmplitudeLabel = createNamed<QLabel>(panel, "transmitAmplitudeLabel");
			mainLayout->addWidget(transmitAmplitudeLabel, 2, 0);
			transmitAmplitudeDoubleSpinBox = createNamed<QDoubleSpinBox>(panel, "transmitAmplitudeDoubleSpinBox");
			mainLayout->addWidget(transmitAmplitudeDoubleSpinBox, 2, 1);
			noiseAmplitudeLabel = createNamed<QLabel>(panel, "noiseAmplitudeLabel");
			mainLayout->addWidget(noiseAmplitudeLabel, 3, 0);
			noiseAmplitudeDoubleSpinBox = createNamed<QDoubleSpinBox>(panel, "noiseAmplitudeDoubleSpinBox");
			mainLayout->addWidget(noiseAmplitudeDoubleSpinBox, 3, 1);
			simulatorLabel = createNamed<QLabel>(panel, "simulatorLabel");
			mainLayout->addWidget(simulatorLabel, 4, 0);
			simulatorComboBox = addComboBox(panel, "simulatorComboBox", 2);
			mainLayout->addWidget(simulatorComboBox, 4, 1);

			phantomOriginWidget = new QWidget(panel);
			phantomOriginWidget->setObjectName(QString::fromUtf8("phantomOriginWidget"));
			gridLayout = new QGridLayout(phantomOriginWidget);
			gridLayout->setObjectName(QString::fromUtf8("gridLayout"));
			phantomOriginLabel = createNamed<QLabel>(phantomOriginWidget, "phantomOriginLabel");
			gridLayout->addWidget(phantomOriginLabel, 0, 0, 1, 3);
			phantomOriginXDoubleSpinBox = createNamed<QDoubleSpinBox>(phantomOriginWidget, "phantomOriginXDoubleSpinBox");
			phantomOriginXDoubleSpinBox->setMinimum(-50.0);
			phantomOriginXDoubleSpinBox->setMaximum(50.0);
			phantomOriginXDoubleSpinBox->setSingleStep(0.25);
			gridLayout->addWidget(phantomOriginXDoubleSpinBox, 1, 0);
			phantomOriginYDoubleSpinBox = createNamed<QDoubleSpinBox>(phantomOriginWidget, "phantomOriginYDoubleSpinBox");
			// Only the maximum is set, so y keeps the default minimum of 0 and ranges over 0–100
			// mm, while x and z range over −50 to 50 mm.
			phantomOriginYDoubleSpinBox->setMaximum(100.0);
			phantomOriginYDoubleSpinBox->setSingleStep(0.25);
			gridLayout->addWidget(phantomOriginYDoubleSpinBox, 1, 1);
			phantomOriginZDoubleSpinBox = createNamed<QDoubleSpinBox>(phantomOriginWidget, "phantomOriginZDoubleSpinBox");
			phantomOriginZDoubleSpinBox->setMinimum(-50.0);
			phantomOriginZDoubleSpinBox->setMaximum(50.0);
			phantomOriginZDoubleSpinBox->setSingleStep(0.25);
			gridLayout->addWidget(phantomOriginZDoubleSpinBox, 1, 2);
			mainLayout->addWidget(phantomOriginWidget, 5, 0, 1, 2);

			phantomTypeLabel = createNamed<QLabel>(panel, "phantomTypeLabel");
			mainLayout->addWidget(phantomTypeLabel, 6, 0);
			phantomTypeCompoBox = addComboBox(panel, "phantomTypeCompoBox", 2);
			mainLayout->addWidget(phantomTypeCompoBox, 6, 1);

			pulseEchoSequenceWidget = new QWidget(panel);
			pulseEchoSequenceWidget->setObjectName(QString::fromUtf8("pulseEchoSequenceWidget"));
			verticalLayout = new QVBoxLayout(pulseEchoSequenceWidget);
			verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
			// Keeps the style's top margin and zeroes the other three sides of the pulse-echo
			// container.
			int left = 0, top = 0, right = 0, bottom = 0;
			verticalLayout->getContentsMargins(&left, &top, &right, &bottom);
			verticalLayout->setContentsMargins(0, top, 0, 0);
			advancedParametersGroupBox = new QGroupBox(pulseEchoSequenceWidget);
			advancedParametersGroupBox->setObjectName(QString::fromUtf8("advancedParametersGroupBox"));
			gridLayout_2 = new QGridLayout(advancedParametersGroupBox);
			gridLayout_2->setObjectName(QString::fromUtf8("gridLayout_2"));

			interEventPhantomMotionWidget = new QWidget(advancedParametersGroupBox);
			interEventPhantomMotionWidget->setObjectName(QString::fromUtf8("interEventPhantomMotionWidget"));
			gridLayout_3 = new QGridLayout(interEventPhantomMotionWidget);
			gridLayout_3->setObjectName(QString::fromUtf8("gridLayout_3"));
			interEventPhantomMotionLabel = createNamed<QLabel>(interEventPhantomMotionWidget, "interEventPhantomMotionLabel");
			gridLayout_3->addWidget(interEventPhantomMotionLabel, 0, 0, 1, 3);
			// Pointers to the `Form` fields let the loop assign them. Entry i is the x, y or z box
			// and goes into column i under the label.
			QDoubleSpinBox** motion[] = {&interEventPhantomMotionXDoubleSpinBox, &interEventPhantomMotionYDoubleSpinBox,
			                             &interEventPhantomMotionZDoubleSpinBox};
			const char* motionNames[] = {"interEventPhantomMotionXDoubleSpinBox", "interEventPhantomMotionYDoubleSpinBox",
			                             "interEventPhantomMotionZDoubleSpinBox"};
			for (int i = 0; i < 3; ++i)
			{
				*motion[i] = createNamed<QDoubleSpinBox>(interEventPhantomMotionWidget, motionNames[i]);
				(*motion[i])->setMinimum(-100.0);
				(*motion[i])->setMaximum(100.0);
				gridLayout_3->addWidget(*motion[i], 1, i);
			}
			gridLayout_2->addWidget(interEventPhantomMotionWidget, 0, 0, 1, 2);
			dataTypeLabel = createNamed<QLabel>(advancedParametersGroupBox, "dataTypeLabel");
			gridLayout_2->addWidget(dataTypeLabel, 1, 0);
			dataTypeComboBox = addComboBox(advancedParametersGroupBox, "dataTypeComboBox", 2);
			gridLayout_2->addWidget(dataTypeComboBox, 1, 1);

			channelDataLayoutGroupBox = new QGroupBox(advancedParametersGroupBox);
			channelDataLayoutGroupBox->setObjectName(QString::fromUtf8("channelDataLayoutGroupBox"));
			formLayout = new QFormLayout(channelDataLayoutGroupBox);
			formLayout->setObjectName(QString::fromUtf8("formLayout"));
			// Row i of the form is memory axis i (x, y, z), the same order `layoutComboBoxes`
			// returns.
			QLabel** layoutLabels[] = {&dataLayoutXLabel, &dataLayoutYLabel, &dataLayoutZLabel};
			QComboBox** layoutBoxes[] = {&dataLayoutXComboBox, &dataLayoutYComboBox, &dataLayoutZComboBox};
			const char* labelNames[] = {"dataLayoutXLabel", "dataLayoutYLabel", "dataLayoutZLabel"};
			const char* boxNames[] = {"dataLayoutXComboBox", "dataLayoutYComboBox", "dataLayoutZComboBox"};
			for (int i = 0; i < 3; ++i)
			{
				*layoutLabels[i] = createNamed<QLabel>(channelDataLayoutGroupBox, labelNames[i]);
				formLayout->setWidget(i, QFormLayout::LabelRole, *layoutLabels[i]);
				*layoutBoxes[i] = addComboBox(channelDataLayoutGroupBox, boxNames[i], 3);
				formLayout->setWidget(i, QFormLayout::FieldRole, *layoutBoxes[i]);
			}
			gridLayout_2->addWidget(channelDataLayoutGroupBox, 7, 0, 1, 2);
			verticalLayout->addWidget(advancedParametersGroupBox);
			mainLayout->addWidget(pulseEchoSequenceWidget, 8, 0, 1, 2);

			startStopPushButton = new QPushButton(panel);
			startStopPushButton->setObjectName(QString::fromUtf8("startStopPushButton"));
			mainLayout->addWidget(startStopPushButton, 9, 0, 1, 2);

			// Runs after every combo has its items, because it sets their texts by index.
			retranslateUi(panel);
			// With x left at index 0, the start layout is Channels/Fast-Time/Slow-Time. This is a
			// permutation, which `onLayoutChanged` assumes when it swaps axes.
			dataLayoutYComboBox->setCurrentIndex(1);
			dataLayoutZComboBox->setCurrentIndex(2);
			QMetaObject::connectSlotsByName(panel);
		}

		void retranslateUi(QWidget* panel)
		{
			const auto tr = [](const char* text) { return QCoreApplication::translate(kContext, text); };
			panel->setWindowTitle(tr("Demo Algorithm"));
			targetFrameRateLabel->setText(tr("Frame rate"));
			targetFrameRateDoubleSpinBox->setSuffix(tr("Hz"));
			echoAmplitudeLabel->setText(tr("Echo amplitude"));
			transmitAmplitudeLabel->setText(tr("Transmit amplitude"));
			noiseAmplitudeLabel->setText(tr("Noise amplitude"));
			simulatorLabel->setText(tr("Simulator"));
			simulatorComboBox->setItemText(0, tr("SIMUS"));
			simulatorComboBox->setItemText(1, tr("Simple"));
			phantomOriginLabel->setText(tr("Phantom origin (x, y, z) [mm]"));
			phantomTypeLabel->setText(tr("Phantom"));
			phantomTypeCompoBox->setItemText(0, tr("Point"));
			phantomTypeCompoBox->setItemText(1, tr("5mm Grid"));
			advancedParametersGroupBox->setTitle(tr("Advanced"));
			interEventPhantomMotionLabel->setText(tr("Inter event motion (x, y, z) [mm/s]"));
			dataTypeLabel->setText(tr("Data type"));
			dataTypeComboBox->setItemText(0, tr("int16"));
			dataTypeComboBox->setItemText(1, tr("float"));
			channelDataLayoutGroupBox->setTitle(tr("Channel Data Layout"));
			dataLayoutXLabel->setText(tr("Image x-Axis"));
			dataLayoutYLabel->setText(tr("Image y-Axis"));
			dataLayoutZLabel->setText(tr("Image z-Axis"));
			// All three axis combos get the same item list, since the combo index is read as a
			// `ChannelDataLayout::Axis` value.
			for (QComboBox* box : layoutComboBoxes())
			{
				box->setItemText(0, tr("Channels"));
				box->setItemText(1, tr("Fast-Time"));
				box->setItemText(2, tr("Slow-Time"));
			}
			startStopPushButton->setText(tr("Start"));
		}
	};

	// The sequence editor is created with this panel as parent before `setupUi` runs. `initGUI`
	// places it into the form afterwards.
	SimulatedChannelDataStreamController::SimulatedChannelDataStreamController(StreamIoAlgorithm* algorithm)
	    : StreamControllerBase(algorithm, false),
	      AlgorithmController(algorithm),
	      m_ui(std::make_unique<Form>()),
	      m_sequenceWidget(new AcquisitionSequenceWidget(this, true))
	{
		// `setupUi` must come first, because `initGUI` dereferences the `Form` pointers it fills.
		m_ui->setupUi(this);
		initGUI();
	}

	SimulatedChannelDataStreamController::~SimulatedChannelDataStreamController()
	{
		// The stream's threads reach this panel through these connections: broken first.
		if (m_stateConnection)
			m_stateConnection->disconnect();
		m_stateConnection.reset();
		disconnectAllSignals();
	}

	SimulatedChannelDataStream* SimulatedChannelDataStreamController::simulatedStream() const
	{
		// Null before `init`, or after an `init` that found the wrong stream type. The type is
		// checked again on each call rather than cached.
		return m_bound ? dynamic_cast<SimulatedChannelDataStream*>(stream()) : nullptr;
	}

	void SimulatedChannelDataStreamController::withStream(const char* what,
	                                                      const std::function<void(SimulatedChannelDataStream&)>& action)
	{
		// When no stream is bound, `action` is not run at all. Otherwise it runs inside
		// `runCatching`, labelled with `kContext` and `what`.
		if (SimulatedChannelDataStream* target = simulatedStream())
			QtHelpers::runCatching(kContext, what, [&] { action(*target); });
	}

	void SimulatedChannelDataStreamController::initGUI()
	{
		// Puts the sequence editor below the Advanced group box, inside the pulse-echo container.
		m_ui->verticalLayout->addWidget(m_sequenceWidget);

		connect(m_sequenceWidget, &AcquisitionSequenceWidget::acquisitionSequenceChanged, this,
		        &SimulatedChannelDataStreamController::onAcquisitionSequenceChanged);
		connect(m_ui->startStopPushButton, &QPushButton::clicked, this,
		        &SimulatedChannelDataStreamController::onStartStopClicked);
		// The rate is sent as typed. The box is only corrected the next time `updateGUI` runs.
		connect(m_ui->targetFrameRateDoubleSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
		        [this](double rate) {
			        withStream("Setting the frame rate", [rate](SimulatedChannelDataStream& s) { s.setTargetFrameRate(rate); });
		        });
		// All three boxes share one handler, which reads every amplitude and so ignores the value
		// in the signal.
		for (QDoubleSpinBox* box : {m_ui->echoAmplitudeDoubleSpinBox, m_ui->transmitAmplitudeDoubleSpinBox,
		                            m_ui->noiseAmplitudeDoubleSpinBox})
			connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
			        &SimulatedChannelDataStreamController::onAmplitudeChanged);
		connect(m_ui->simulatorComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
		        &SimulatedChannelDataStreamController::onSimulatorMethodChanged);
		for (QDoubleSpinBox* box : {m_ui->phantomOriginXDoubleSpinBox, m_ui->phantomOriginYDoubleSpinBox,
		                            m_ui->phantomOriginZDoubleSpinBox})
			connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
			        &SimulatedChannelDataStreamController::onPhantomOriginChanged);
		connect(m_ui->phantomTypeCompoBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
		        &SimulatedChannelDataStreamController::onPhantomTypeChanged);
		for (QDoubleSpinBox* box :
		     {m_ui->interEventPhantomMotionXDoubleSpinBox, m_ui->interEventPhantomMotionYDoubleSpinBox,
		      m_ui->interEventPhantomMotionZDoubleSpinBox})
			connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
			        &SimulatedChannelDataStreamController::onInterEventPhantomMotionChanged);
		// Index 0 is int16 and any other index is float, the mapping `updateGUI` uses in reverse.
		connect(m_ui->dataTypeComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
			const int pixelType = index != 0 ? PixelType::Float : PixelType::Int16;
			withStream("Setting the pixel type", [pixelType](SimulatedChannelDataStream& s) { s.setPixelType(pixelType); });
			// The stream may have refused it (logged): the combo shows what it keeps.
			updateGUI();
		});
		// `axis` is captured by value, so each lambda tells `onLayoutChanged` which of x, y or z
		// changed.
		const auto boxes = m_ui->layoutComboBoxes();
		for (int axis = 0; axis < 3; ++axis)
			connect(boxes[std::size_t(axis)], qOverload<int>(&QComboBox::currentIndexChanged), this,
			        [this, axis](int index) { onLayoutChanged(axis, index); });

		// The Advanced group box starts unchecked.
		QtHelpers::makeExpandable(m_ui->advancedParametersGroupBox);
		m_ui->advancedParametersGroupBox->setChecked(false);
		// No stream is bound yet, so this only disables the panel.
		updateGUI();
	}

	// The base `init` runs first so that `stream()` is available. A stream of the wrong type
	// unbinds the panel, disables it and throws. Otherwise the panel subscribes to the stream,
	// then reconciles the two sequences, and finally refreshes.
	void SimulatedChannelDataStreamController::init()
	{
		StreamControllerBase::init();
		auto* target = dynamic_cast<SimulatedChannelDataStream*>(stream());
		if (!target)
		{
			m_bound = false;
			updateGUI();
			throw std::runtime_error(kIncorrectStreamType);
		}
		m_bound = true;

		// From any thread: only a call queued to this panel's thread (direct on it).
		if (m_stateConnection)
			m_stateConnection->disconnect();
		// Any earlier connection is dropped first, so calling `init` again does not stack
		// handlers. Stream threads only queue `updateGUI` by name, so it must stay invokable that
		// way.
		m_stateConnection = target->stateChangedSignal.connect(
		    [this](const Stream::StateChange&) { QtHelpers::invokeOnGuiThread(this, "updateGUI"); });
		connectSignal(target->destroyedSignal, [this] { QtHelpers::invokeOnGuiThread(this, "updateGUI"); });

		const AcquisitionSequence sequence = target->acquisitionSequence();
		// Example: acquisitions with 0 and 3 events give true. The stream's sequence is then shown
		// in the editor; otherwise the editor's default sequence is sent to the stream.
		bool hasEvents = false;
		for (const FrameAcquisition& acquisition : sequence.frameAcquisitions())
			hasEvents = hasEvents || !acquisition.events().empty();
		if (hasEvents)
			QtHelpers::runCatching(kContext, "Showing the stream's sequence",
			                       [&] { m_sequenceWidget->setAcquisitionSequence(sequence); });
		else
			withStream("Setting the sequence", [this](SimulatedChannelDataStream& s) {
				s.setAcquisitionSequence(m_sequenceWidget->acquisitionSequence());
			});
		updateGUI();
	}

	// Any state other than `Running` starts the stream. The button text changes only when the
	// state signal triggers `updateGUI`.
	void SimulatedChannelDataStreamController::onStartStopClicked()
	{
		withStream("Starting or stopping the stream", [](SimulatedChannelDataStream& s) {
			// The futures of the host's stream are not waited for: the state signal refreshes the panel.
			if (s.currentState() == Stream::State::Running)
				s.stopAsync();
			else
				s.startAsync();
		});
	}

	// Taken by value so the lambda, which captures by reference, works on a copy that stays alive
	// for the whole call.
	void SimulatedChannelDataStreamController::onAcquisitionSequenceChanged(AcquisitionSequence acquisitionSequence)
	{
		withStream("Setting the sequence", [&](SimulatedChannelDataStream& s) {
			// A sequence the stream refuses is shown as refused, and the editor keeps the one that runs.
			if (const std::optional<std::string> refusal = s.setAcquisitionSequence(acquisitionSequence))
				m_sequenceWidget->refuseApplied(s.acquisitionSequence(), *refusal);
		});
	}

	// All three amplitudes are sent together, whichever box changed.
	void SimulatedChannelDataStreamController::onAmplitudeChanged(double)
	{
		const double echo = m_ui->echoAmplitudeDoubleSpinBox->value();
		const double transmit = m_ui->transmitAmplitudeDoubleSpinBox->value();
		const double noise = m_ui->noiseAmplitudeDoubleSpinBox->value();
		withStream("Setting the amplitudes", [&](SimulatedChannelDataStream& s) {
			s.setEchoAmplitude(echo);
			s.setTransmitAmplitude(transmit);
			s.setNoiseAmplitude(noise);
		});
	}

	// Index 0 selects SIMUS and index 1 the simple simulator, matching the item order in
	// `retranslateUi`.
	void SimulatedChannelDataStreamController::onSimulatorMethodChanged(int index)
	{
		withStream("Choosing the simulator", [index](SimulatedChannelDataStream& s) { s.setUseSIMUS(index == 0); });
		// The stream may have fallen back to simple echoes.
		updateGUI();
	}

	void SimulatedChannelDataStreamController::onPhantomOriginChanged(double)
	{
		// The three origin boxes are in millimetres, as their label states, and are sent as one
		// vector.
		const Eigen::Vector3d origin(m_ui->phantomOriginXDoubleSpinBox->value(), m_ui->phantomOriginYDoubleSpinBox->value(),
		                             m_ui->phantomOriginZDoubleSpinBox->value());
		withStream("Setting the phantom origin", [&](SimulatedChannelDataStream& s) { s.setPhantomOrigin(origin); });
	}

	void SimulatedChannelDataStreamController::onInterEventPhantomMotionChanged(double)
	{
		const Eigen::Vector3d motion(m_ui->interEventPhantomMotionXDoubleSpinBox->value(),
		                             m_ui->interEventPhantomMotionYDoubleSpinBox->value(),
		                             m_ui->interEventPhantomMotionZDoubleSpinBox->value());
		withStream("Setting the inter-event motion",
		           [&](SimulatedChannelDataStream& s) { s.setInterEventPhantomMotion(motion); });
	}

	void SimulatedChannelDataStreamController::onPhantomTypeChanged(int index)
	{
		withStream("Setting the phantom type", [index](SimulatedChannelDataStream& s) { s.setPhantomType(index); });
		// The stream may have refused it (logged): the combo shows what it keeps.
		updateGUI();
	}

	// The other two combos keep a permutation: when the new axis is shown by one of them, that one
	// silently takes the free axis, and the stream gets the final layout once (every layout change
	// runs SIMUS again).
	void SimulatedChannelDataStreamController::onLayoutChanged(int axis, int index)
	{
		const auto boxes = m_ui->layoutComboBoxes();
		// The two other combos in the order x, y, z.
		QComboBox* first = boxes[axis == 0 ? 1 : 0];
		QComboBox* second = boxes[axis == 2 ? 1 : 2];
		const int p = first->currentIndex();
		const int q = second->currentIndex();
		bool used[3] = {false, false, false};
		// Indexes outside 0–2, such as −1 from an empty combo, are not counted as used.
		for (int shown : {index, p, q})
			if (shown >= 0 && shown < 3)
				used[shown] = true;
		int free = 0;
		while (free < 3 && used[free])
			++free;
		// All three values are distinct in this case, so index equals neither p nor q and no combo
		// is changed.
		if (free == 3)
			free = 0;
		if (index == p)
			QtHelpers::setSilent(first, free);
		else if (index == q)
			QtHelpers::setSilent(second, free);

		using Axis = ChannelDataLayout::Axis;
		// The combo index becomes the `Axis` value here and is set back from it in `updateGUI`, so
		// the item order in `retranslateUi` must follow the `Axis` values.
		const ChannelDataLayout layout(Axis(boxes[0]->currentIndex()), Axis(boxes[1]->currentIndex()),
		                               Axis(boxes[2]->currentIndex()));
		withStream("Setting the channel-data layout",
		           [&](SimulatedChannelDataStream& s) { s.setChannelDataLayout(layout); });
	}

	// Every write uses `setSilent`, so refreshing never fires the handlers and sends values back
	// to the stream.
	void SimulatedChannelDataStreamController::updateGUI()
	{
		SimulatedChannelDataStream* target = simulatedStream();
		setEnabled(target != nullptr);
		if (!target)
			return;
		const bool running = target->currentState() == Stream::State::Running;
		// This replaces the "Start" text from `retranslateUi` with one based on whether the stream
		// is running.
		m_ui->startStopPushButton->setText(QCoreApplication::translate(kContext, running ? "Stop" : "Start"));
		QtHelpers::setSilent(m_ui->targetFrameRateDoubleSpinBox, target->targetFrameRate());
		QtHelpers::setSilent(m_ui->echoAmplitudeDoubleSpinBox, target->echoAmplitude());
		QtHelpers::setSilent(m_ui->transmitAmplitudeDoubleSpinBox, target->transmitAmplitude());
		QtHelpers::setSilent(m_ui->noiseAmplitudeDoubleSpinBox, target->noiseAmplitude());
		QtHelpers::setSilent(m_ui->simulatorComboBox, target->useSIMUS() ? 0 : 1);
		const Eigen::Vector3d origin = target->phantomOrigin();
		QtHelpers::setSilent(m_ui->phantomOriginXDoubleSpinBox, origin.x());
		QtHelpers::setSilent(m_ui->phantomOriginYDoubleSpinBox, origin.y());
		QtHelpers::setSilent(m_ui->phantomOriginZDoubleSpinBox, origin.z());
		QtHelpers::setSilent(m_ui->phantomTypeCompoBox, target->phantomType());
		const Eigen::Vector3d motion = target->interEventPhantomMotion();
		QtHelpers::setSilent(m_ui->interEventPhantomMotionXDoubleSpinBox, motion.x());
		QtHelpers::setSilent(m_ui->interEventPhantomMotionYDoubleSpinBox, motion.y());
		QtHelpers::setSilent(m_ui->interEventPhantomMotionZDoubleSpinBox, motion.z());
		// Any pixel type other than `Int16` is shown as float.
		QtHelpers::setSilent(m_ui->dataTypeComboBox, target->pixelType() != PixelType::Int16 ? 1 : 0);
		// A restored stream's layout, too: the combos must show what the stream uses.
		const ChannelDataLayout layout = target->channelDataLayout();
		const auto boxes = m_ui->layoutComboBoxes();
		for (int axis = 0; axis < 3; ++axis)
			QtHelpers::setSilent(boxes[std::size_t(axis)], int(layout.axisSemantics(axis)));
	}
}
