/*
 * A Qt panel for the stream algorithm executor. Form builds the panel's grid of widgets, and
 * updateGUI copies the executor's parameters into them. After init, the widgets write those
 * parameters back through the onXxx slots. Start sets the chosen display name on the executor.
 * Once the executor's worker reports a created inner algorithm, the call is queued to the GUI
 * thread, where the selection widgets are hidden and the inner algorithm's own controller is
 * embedded in a group box below the form.
 */
#include "plugin/SingleImageStreamAlgorithmExecutorController.h"

#include "plugin/SingleImageStreamAlgorithmExecutor.h"

#include <velquari/Gui/AlgorithmObserver.h>
#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

namespace Velquari::US
{
	namespace
	{
		// Translation context for every text of the panel and the source name given to
		// runCatching.
		constexpr const char* kContext = "SingleImageStreamAlgorithmExecutorController";
		/// The grid row below the form where the inner algorithm's controller goes.
		constexpr int kDependentRow = 5;
	}

	// Pointers to the panel's widgets; each is null until setupUi has run.
	struct SingleImageStreamAlgorithmExecutorController::Form
	{
		QGridLayout* gridLayout;
		QLabel* label_alg;
		QComboBox* comboBox_alg;
		QLabel* label_imageIndex;
		QSpinBox* spinBox_imageIndex;
		QLabel* label_queueSize;
		QSpinBox* spinBox_queueSize;
		QCheckBox* checkBox_blocking;
		QCheckBox* checkBox_gpu;
		QPushButton* pushButton_start;

		void setupUi(QWidget* panel)
		{
			if (panel->objectName().isEmpty())
				panel->setObjectName(QString::fromUtf8("SingleImageStreamAlgorithmExecutorController"));
			panel->resize(307, 155);
			gridLayout = QtHelpers::createNamed<QGridLayout>(panel, "gridLayout");
			label_alg = QtHelpers::createNamed<QLabel>(panel, "label_alg");
			gridLayout->addWidget(label_alg, 0, 0);
			comboBox_alg = QtHelpers::createNamed<QComboBox>(panel, "comboBox_alg");
			// Ten empty entries that retranslateUi fills by index from its table of ten names, so
			// the two counts must stay equal.
			for (int i = 0; i < 10; ++i)
				comboBox_alg->addItem(QString());
			// Editable, so a name not in the list can be typed; onStart takes the current text as
			// it stands.
			comboBox_alg->setEditable(true);
			gridLayout->addWidget(comboBox_alg, 0, 1);
			label_imageIndex = QtHelpers::createNamed<QLabel>(panel, "label_imageIndex");
			gridLayout->addWidget(label_imageIndex, 1, 0);
			spinBox_imageIndex = QtHelpers::createNamed<QSpinBox>(panel, "spinBox_imageIndex");
			gridLayout->addWidget(spinBox_imageIndex, 1, 1);
			label_queueSize = QtHelpers::createNamed<QLabel>(panel, "label_queueSize");
			gridLayout->addWidget(label_queueSize, 2, 0);
			spinBox_queueSize = QtHelpers::createNamed<QSpinBox>(panel, "spinBox_queueSize");
			// A minimum of 1, since the executor treats smaller capacities as 1; 5 is also the
			// executor parameter's default.
			spinBox_queueSize->setMinimum(1);
			spinBox_queueSize->setValue(5);
			gridLayout->addWidget(spinBox_queueSize, 2, 1);
			checkBox_blocking = QtHelpers::createNamed<QCheckBox>(panel, "checkBox_blocking");
			gridLayout->addWidget(checkBox_blocking, 3, 0);
			checkBox_gpu = QtHelpers::createNamed<QCheckBox>(panel, "checkBox_gpu");
			gridLayout->addWidget(checkBox_gpu, 3, 1);
			pushButton_start = QtHelpers::createNamed<QPushButton>(panel, "pushButton_start");
			gridLayout->addWidget(pushButton_start, 4, 1);

			retranslateUi(panel);
			QMetaObject::connectSlotsByName(panel);
		}

		void retranslateUi(QWidget* panel)
		{
			const auto tr = [](const char* text) { return QCoreApplication::translate(kContext, text); };
			panel->setWindowTitle(tr("Form"));
			label_alg->setText(tr("Algorithm:"));
			// These entries are display names: onStart passes the chosen text to
			// setStreamAlgorithmName, and the factory later creates the inner algorithm by that
			// name.
			const char* const algorithms[] = {"Basic Processing", "Image Resampling",         "Operations Sequence",
			                                  "Common Filters",   "Morphological Operations", "Filter Channel Data",
			                                  "IQ Demodulation",  "Beamforming",              "Envelope Detection",
			                                  "Remap Channel Data"};
			for (int i = 0; i < 10; ++i)
				comboBox_alg->setItemText(i, tr(algorithms[i]));
			label_imageIndex->setText(tr("Image Index"));
			label_queueSize->setText(tr("Queue size:"));
			checkBox_blocking->setText(tr("Blocking"));
			checkBox_gpu->setText(tr("GPU"));
			pushButton_start->setText(tr("Start"));
		}
	};

	// The observer is given the slot name updateGUI; the call below fills the form (or disables it
	// without an executor) before init connects any widget signal.
	SingleImageStreamAlgorithmExecutorController::SingleImageStreamAlgorithmExecutorController(
	    SingleImageStreamAlgorithmExecutor* executor)
	    : StreamControllerBase(executor, false), AlgorithmController(executor), m_ui(std::make_unique<Form>())
	{
		m_ui->setupUi(this);
		m_executor = std::make_unique<AlgorithmObserver>(executor, this, "updateGUI");
		updateGUI();
	}

	SingleImageStreamAlgorithmExecutorController::~SingleImageStreamAlgorithmExecutorController()
	{
		// The executor's worker reaches this panel through these connections: broken first.
		disconnectAllSignals();
		// The observer goes next, then the embedded controller of the inner algorithm.
		m_executor.reset();
		removeDependentController();
	}

	SingleImageStreamAlgorithmExecutor* SingleImageStreamAlgorithmExecutorController::executor() const
	{
		// Null once the observer holds no algorithm; the cast relies on the observer having been
		// built on this executor type.
		return static_cast<SingleImageStreamAlgorithmExecutor*>(m_executor->algorithm());
	}

	void SingleImageStreamAlgorithmExecutorController::init()
	{
		SingleImageStreamAlgorithmExecutor* target = executor();
		if (!target)
			return;
		// The widgets are written before their signals are connected, so these values are not sent
		// back to the executor.
		m_ui->spinBox_queueSize->setValue(target->queueSize.value());
		m_ui->spinBox_imageIndex->setValue(target->imageIndex.value());
		m_ui->checkBox_gpu->setChecked(target->processOnGpu.value());
		m_ui->checkBox_blocking->setChecked(target->forceBlocking.value());

		// UniqueConnection lets init run more than once without a slot being called twice per
		// change.
		const auto unique = Qt::ConnectionType(Qt::AutoConnection | Qt::UniqueConnection);
		connect(m_ui->spinBox_queueSize, SIGNAL(valueChanged(int)), this, SLOT(onQueueSizeChanged(int)), unique);
		connect(m_ui->spinBox_imageIndex, SIGNAL(valueChanged(int)), this, SLOT(onImageIndexChanged(int)), unique);
		connect(m_ui->checkBox_gpu, SIGNAL(toggled(bool)), this, SLOT(onRunOnGPUChanged(bool)), unique);
		connect(m_ui->checkBox_blocking, SIGNAL(toggled(bool)), this, SLOT(onBlockingChanged(bool)), unique);
		connect(m_ui->pushButton_start, SIGNAL(clicked()), this, SLOT(onStart()), unique);

		// Emitted on the executor's worker: only a call queued to this panel's thread. Connected before
		// the inner algorithm is looked at, so that one created in between is not missed.
		connectSignal(target->algorithmCreated, [this] { QtHelpers::invokeOnGuiThread(this, "onOutputChanged"); });

		// An inner algorithm created before the connection above would never emit to this panel,
		// so its controller is shown here directly.
		if (target->isOutputTaken() && target->streamAlgorithm())
			onOutputChanged();
	}

	// Each of these slots writes one executor parameter and does nothing once the executor is
	// gone.
	void SingleImageStreamAlgorithmExecutorController::onQueueSizeChanged(int value)
	{
		if (SingleImageStreamAlgorithmExecutor* target = executor())
			target->queueSize = value;
	}

	void SingleImageStreamAlgorithmExecutorController::onImageIndexChanged(int value)
	{
		if (SingleImageStreamAlgorithmExecutor* target = executor())
			target->imageIndex = value;
	}

	void SingleImageStreamAlgorithmExecutorController::onRunOnGPUChanged(bool on)
	{
		if (SingleImageStreamAlgorithmExecutor* target = executor())
			target->processOnGpu = on;
	}

	void SingleImageStreamAlgorithmExecutorController::onBlockingChanged(bool on)
	{
		if (SingleImageStreamAlgorithmExecutor* target = executor())
			target->forceBlocking = on;
	}

	// The inner algorithm is not created here: the name is only stored, and the executor creates
	// the algorithm on its next frame. Setting the name also reconnects the executor to its input
	// after a failed creation.
	void SingleImageStreamAlgorithmExecutorController::onStart()
	{
		SingleImageStreamAlgorithmExecutor* target = executor();
		if (!target)
			return;
		QtHelpers::runCatching(kContext, "Starting the stream algorithm", [&] {
			target->setStreamAlgorithmName(m_ui->comboBox_alg->currentText().toStdString());
			StreamControllerBase::init();
		});
	}

	// Reached on the GUI thread, queued from algorithmCreated or called from init; nothing in this
	// panel shows the hidden selection widgets again.
	void SingleImageStreamAlgorithmExecutorController::onOutputChanged()
	{
		if (!executor())
			return;
		m_ui->label_alg->hide();
		m_ui->comboBox_alg->hide();
		m_ui->pushButton_start->hide();
		QtHelpers::runCatching(kContext, "Showing the stream algorithm's controller", [&] {
			createDependentController();
			StreamControllerBase::init();
		});
	}

	// Works when nothing was embedded yet; the group box is only hidden and is kept for the next
	// controller.
	void SingleImageStreamAlgorithmExecutorController::removeDependentController()
	{
		// Deleting the controller takes its widget out of the group box.
		m_dependent.reset();
		if (m_dependentBox)
			m_dependentBox->hide();
	}

	void SingleImageStreamAlgorithmExecutorController::createDependentController()
	{
		// Each call replaces the earlier controller, so repeated calls leave one embedded
		// controller, not several.
		removeDependentController();
		Algorithm* inner = executor() ? executor()->streamAlgorithm() : nullptr;
		std::unique_ptr<AlgorithmController> created = FactoryRegistry::instance().createController(inner);
		if (!created)
			return;
		created->init();  // a controller whose init throws is not kept
		m_dependent = std::move(created);
		auto* widget = dynamic_cast<QWidget*>(m_dependent.get());
		if (!widget)
			return;  // kept, but nothing to show
		// The group box and its layout are made once and reused; the box spans both columns in the
		// row below the start button's row 4.
		if (!m_dependentBox)
		{
			m_dependentBox = new QGroupBox(this);
			m_dependentBox->setObjectName(QString::fromUtf8("dependentControllerGroupBox"));
			new QVBoxLayout(m_dependentBox);
			m_ui->gridLayout->addWidget(m_dependentBox, kDependentRow, 0, 1, 2);
		}
		m_dependentBox->setTitle(QCoreApplication::translate(kContext, "Stream: ") +
		                         QString::fromStdString(inner->factoryInfo().name));
		m_dependentBox->layout()->addWidget(widget);
		m_dependentBox->show();
	}

	// With no executor the whole panel is disabled and nothing else changes; otherwise each widget
	// is set from the matching parameter through setSilent.
	void SingleImageStreamAlgorithmExecutorController::updateGUI()
	{
		SingleImageStreamAlgorithmExecutor* target = executor();
		setEnabled(target != nullptr);
		if (!target)
			return;
		QtHelpers::setSilent(m_ui->spinBox_queueSize, target->queueSize.value());
		QtHelpers::setSilent(m_ui->spinBox_imageIndex, target->imageIndex.value());
		QtHelpers::setSilent(m_ui->checkBox_gpu, target->processOnGpu.value());
		QtHelpers::setSilent(m_ui->checkBox_blocking, target->forceBlocking.value());

		const QString name = QString::fromStdString(target->streamAlgorithmName());
		// An empty name (none chosen yet, or cleared after a failed creation) leaves the combo box
		// as it is.
		if (name.isEmpty())
			return;
		// MatchFixedString compares without case, so "beamforming" finds the "Beamforming" entry
		// and is not added again; an unknown name is appended and then selected.
		if (m_ui->comboBox_alg->findData(name, Qt::DisplayRole, Qt::MatchFixedString) < 0)
			m_ui->comboBox_alg->addItem(name);
		m_ui->comboBox_alg->setCurrentText(name);
	}
}
