/*
 * Tests the panel that edits a SingleImageStreamAlgorithmExecutor, made as the host makes it: the
 * registry asks the Quorvane controller factory, then init is called. The fixture registers that
 * factory together with OffsetControllers, which hands out counted editors for the test algorithm
 * Add Offset, and feeds 2 x 2 float frames from a test stream. The tests cover the form's layout,
 * edits in both directions, updates from worker threads, the algorithm choice and the dependent
 * controller that replaces it once the executor's worker creates the algorithm. They also cover a
 * controller whose init throws, an executor destroyed before its panel, and panels made while
 * frames flow.
 */
#include "plugin/QuorvaneControllerFactory.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "plugin/SingleImageStreamAlgorithmExecutorController.h"
#include "support/ChannelDataTestStream.h"
#include "support/Deadline.h"
#include "support/LogCapture.h"
#include "support/StreamTestAlgorithms.h"
#include "support/qt/QtApplication.h"
#include "support/qt/WidgetTesting.h"

#include <velquari/Gui/DefaultAlgorithmController.h>
#include <velquari/Lib/FactoryRegistry.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace Velquari::US::Testing
{
	namespace
	{
		using Velquari::Testing::AddOffsetAlgorithm;
		using Velquari::Testing::child;
		using Velquari::Testing::processEventsUntil;
		using Velquari::Testing::Deadline;
		using Velquari::Testing::LogCapture;
		using Velquari::Testing::StreamTestFactory;
		using Executor = SingleImageStreamAlgorithmExecutor;
		using Panel = SingleImageStreamAlgorithmExecutorController;
		// The log category under which the panel reports a failing dependent controller.
		constexpr const char* kCategory = "SingleImageStreamAlgorithmExecutorController";

		/// Frames of one 2 x 2 float image holding the frame number.
		std::shared_ptr<SharedImageSet> floatFrame(std::uint64_t frame)
		{
			// 2 x 2 x 1 pixels, each holding the frame number, so frame 3 is four pixels of 3.0f.
			auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 2, 2, 1));
			for (std::size_t i = 0; i < image->size(); ++i)
				image->pointer()[i] = float(frame);
			auto set = std::make_shared<SharedImageSet>();
			set->setKind(1);
			set->setModality(4);
			set->add(std::make_shared<SharedImage>(std::move(image)));
			return set;
		}

		/// The generic editor of the test algorithm "Add Offset", counting its instances; its
		/// `init` throws while `throwOnInit` is set.
		class OffsetController : public DefaultAlgorithmController
		{
		public:
			// Live instances; replacing a dependent controller must keep this at one and dropping
			// it must bring it to zero.
			static inline std::atomic<int> alive{0};
			// Static, so it would outlast a test; the fixture's constructor clears it.
			static inline std::atomic<bool> throwOnInit{false};

			explicit OffsetController(Algorithm* algorithm) : DefaultAlgorithmController(algorithm, "", false, false)
			{
				++alive;
			}
			~OffsetController() override { --alive; }
			void init() override
			{
				// Lets a test check that the panel logs and drops a controller whose init throws.
				if (throwOnInit)
					throw std::runtime_error("no panel today");
				DefaultAlgorithmController::init();
			}
		};

		/// Controllers for "Add Offset" while `answers` is set, remembering the threads they were made on.
		class OffsetControllers : public AlgorithmControllerFactory
		{
		public:
			OffsetControllers() : AlgorithmControllerFactory("StreamTest") {}
			AlgorithmController* createController(Algorithm* algorithm) const override
			{
				// Gives null for any other algorithm, and for Add Offset too while answers is
				// false.
				if (!answers || !dynamic_cast<AddOffsetAlgorithm*>(algorithm))
					return nullptr;
				++made;
				// Compared with the application's thread: the tests expect every controller to be
				// made on the GUI thread, even when the executor's worker created the algorithm.
				if (QThread::currentThread() != QCoreApplication::instance()->thread())
					++madeOffGuiThread;
				return new OffsetController(algorithm);
			}
			// Atomic because tests read and flip these while controllers may be requested
			// elsewhere; the counters are mutable because createController is const.
			std::atomic<bool> answers{true};
			mutable std::atomic<int> made{0};
			mutable std::atomic<int> madeOffGuiThread{0};
		};

		class ExecutorControllerTest : public ::testing::Test
		{
		protected:
			// Makes the Qt application before any widget, registers both controller factories and
			// clears throwOnInit, which an earlier test may have left set.
			ExecutorControllerTest()
			{
				Velquari::Testing::ensureQtApplication();
				FactoryRegistry::instance().addControllerFactory(&quorvane);
				FactoryRegistry::instance().addControllerFactory(&offsetControllers);
				OffsetController::throwOnInit = false;
			}
			// Unregisters in reverse order of registration, before the factory members the
			// registry points to are destroyed.
			~ExecutorControllerTest() override
			{
				FactoryRegistry::instance().removeControllerFactory(&offsetControllers);
				FactoryRegistry::instance().removeControllerFactory(&quorvane);
			}

			/// The executor's panel as the host gets it: through the registry, then `init`.
			std::unique_ptr<Panel> makePanel(Executor& executor)
			{
				// Goes through the registry so the test sees the same factory choice as the host;
				// a controller of another type is deleted by the unique_ptr when the exception
				// leaves.
				std::unique_ptr<AlgorithmController> controller = FactoryRegistry::instance().createController(&executor);
				auto* panel = dynamic_cast<Panel*>(controller.get());
				if (!panel)
					throw std::runtime_error("the registry made no executor panel");
				// Ownership moves from the base pointer to a Panel pointer only after the cast
				// succeeded, so the object is owned exactly once.
				controller.release();
				std::unique_ptr<Panel> owned(panel);
				// init runs after ownership is settled, so a panel whose init throws is still
				// deleted.
				owned->init();
				return owned;
			}

			QComboBox* algorithms(Panel& panel) { return child<QComboBox>(panel, "comboBox_alg"); }

			Deadline deadline;  // first: guards the destruction of everything below
			LogCapture log;
			StreamTestFactory testAlgorithms;
			QuorvaneControllerFactory quorvane;
			OffsetControllers offsetControllers;
			TestImageStream input{floatFrame, 400, 5};
		};
	}

	TEST_F(ExecutorControllerTest, FormHasItsWidgetsInTheirCells)
	{
		Executor executor(input, nullptr);
		auto panel = makePanel(executor);
		EXPECT_EQ(panel->objectName(), "SingleImageStreamAlgorithmExecutorController");
		EXPECT_EQ(panel->windowTitle(), "Form");
		EXPECT_EQ(panel->size(), QSize(307, 155));
		auto* grid = child<QGridLayout>(*panel, "gridLayout");

		struct Cell
		{
			const char* name;
			const char* className;
			const char* text;
			int row, column;
		};
		const Cell cells[] = {
		    {"label_alg", "QLabel", "Algorithm:", 0, 0},
		    {"comboBox_alg", "QComboBox", nullptr, 0, 1},
		    {"label_imageIndex", "QLabel", "Image Index", 1, 0},
		    {"spinBox_imageIndex", "QSpinBox", nullptr, 1, 1},
		    {"label_queueSize", "QLabel", "Queue size:", 2, 0},
		    {"spinBox_queueSize", "QSpinBox", nullptr, 2, 1},
		    {"checkBox_blocking", "QCheckBox", "Blocking", 3, 0},
		    {"checkBox_gpu", "QCheckBox", "GPU", 3, 1},
		    {"pushButton_start", "QPushButton", "Start", 4, 1},
		};
		for (const Cell& cell : cells)
		{
			SCOPED_TRACE(cell.name);
			auto* widget = child<QWidget>(*panel, cell.name);
			EXPECT_STREQ(widget->metaObject()->className(), cell.className);
			// Start values no grid cell has, so a widget outside the grid fails the row, column
			// and span checks.
			int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
			grid->getItemPosition(grid->indexOf(widget), &row, &column, &rowSpan, &columnSpan);
			EXPECT_EQ(row, cell.row);
			EXPECT_EQ(column, cell.column);
			// A product of 1 means the widget covers exactly one cell.
			EXPECT_EQ(rowSpan * columnSpan, 1);
			// Only labels and buttons have their text compared, checkboxes included as
			// QAbstractButton; the rows with a null text are combo and spin boxes, so no null
			// pointer reaches the string comparison.
			if (auto* label = qobject_cast<QLabel*>(widget))
			{
				EXPECT_EQ(label->text().toStdString(), cell.text);
			}
			if (auto* button = qobject_cast<QAbstractButton*>(widget))
			{
				EXPECT_EQ(button->text().toStdString(), cell.text);
			}
		}

		QComboBox* combo = algorithms(*panel);
		EXPECT_TRUE(combo->isEditable());
		QStringList items;
		for (int i = 0; i < combo->count(); ++i)
			items << combo->itemText(i);
		// Ten items in this order; Add Offset is not among them and is typed in by a later test.
		EXPECT_EQ(items, QStringList({"Basic Processing", "Image Resampling", "Operations Sequence", "Common Filters",
		                              "Morphological Operations", "Filter Channel Data", "IQ Demodulation", "Beamforming",
		                              "Envelope Detection", "Remap Channel Data"}));
		auto* queue = child<QSpinBox>(*panel, "spinBox_queueSize");
		EXPECT_EQ(queue->minimum(), 1);
		EXPECT_EQ(queue->maximum(), 99);
		// 5 before any change, which the worker-thread test relies on when it checks that nothing
		// is shown early.
		EXPECT_EQ(queue->value(), 5);
		auto* index = child<QSpinBox>(*panel, "spinBox_imageIndex");
		EXPECT_EQ(index->minimum(), 0);
		EXPECT_EQ(index->maximum(), 99);
		Velquari::Testing::saveScreenshot(*panel, "SingleImageStreamAlgorithmExecutorController", 307);
	}

	TEST_F(ExecutorControllerTest, InitShowsTheExecutorsParameters)
	{
		Executor executor(input, nullptr);
		// Set before the panel exists, so only init can bring them into the widgets.
		executor.queueSize = 3;
		executor.imageIndex = 2;
		executor.processOnGpu = true;
		executor.forceBlocking = true;
		auto panel = makePanel(executor);
		EXPECT_EQ(child<QSpinBox>(*panel, "spinBox_queueSize")->value(), 3);
		EXPECT_EQ(child<QSpinBox>(*panel, "spinBox_imageIndex")->value(), 2);
		EXPECT_TRUE(child<QCheckBox>(*panel, "checkBox_gpu")->isChecked());
		EXPECT_TRUE(child<QCheckBox>(*panel, "checkBox_blocking")->isChecked());
		EXPECT_TRUE(panel->isEnabled());
	}

	TEST_F(ExecutorControllerTest, EveryEditReachesItsParameter)
	{
		Executor executor(input, nullptr);
		auto panel = makePanel(executor);
		int blockingNotifications = 0;
		executor.forceBlocking.onChanged([&] { ++blockingNotifications; });

		child<QSpinBox>(*panel, "spinBox_queueSize")->setValue(8);
		EXPECT_EQ(executor.queueSize.value(), 8);
		// The spin box clamps 0 to its minimum, and the parameter follows with 1.
		child<QSpinBox>(*panel, "spinBox_queueSize")->setValue(0);  // below the minimum
		EXPECT_EQ(executor.queueSize.value(), 1);
		child<QSpinBox>(*panel, "spinBox_imageIndex")->setValue(4);
		EXPECT_EQ(executor.imageIndex.value(), 4);
		child<QCheckBox>(*panel, "checkBox_gpu")->click();
		EXPECT_TRUE(executor.processOnGpu.value());

		// Twice in a row: back where it was, notified both times.
		child<QCheckBox>(*panel, "checkBox_blocking")->click();
		EXPECT_TRUE(executor.forceBlocking.value());
		child<QCheckBox>(*panel, "checkBox_blocking")->click();
		EXPECT_FALSE(executor.forceBlocking.value());
		// Two clicks give two notifications: each change is passed on, even one that undoes the
		// last.
		EXPECT_EQ(blockingNotifications, 2);
	}

	TEST_F(ExecutorControllerTest, ChangesOnAWorkerThreadRefreshTheFormOnTheGuiThreadSilently)
	{
		Executor executor(input, nullptr);
		auto panel = makePanel(executor);
		auto* queue = child<QSpinBox>(*panel, "spinBox_queueSize");
		auto* gpu = child<QCheckBox>(*panel, "checkBox_gpu");
		QSignalSpy queueSpy(queue, qOverload<int>(&QSpinBox::valueChanged));
		QSignalSpy gpuSpy(gpu, &QCheckBox::toggled);
		// The thread is joined before any check, so all three changes have happened and only their
		// display is pending.
		std::thread([&] {
			executor.queueSize = 9;
			executor.imageIndex = 3;
			executor.processOnGpu = true;
		}).join();
		// Queued to the GUI thread: nothing shown before its events run.
		EXPECT_EQ(queue->value(), 5);
		ASSERT_TRUE(processEventsUntil([&] {
			return queue->value() == 9 && gpu->isChecked() &&
			       child<QSpinBox>(*panel, "spinBox_imageIndex")->value() == 3;
		}));
		// The widgets changed without emitting valueChanged or toggled, so nothing is echoed back
		// to the executor.
		EXPECT_EQ(queueSpy.count() + gpuSpy.count(), 0);
	}

	TEST_F(ExecutorControllerTest, StoredAlgorithmNamesAreShownAsStored)
	{
		struct Case
		{
			const char* stored;
			bool appended;
		};
		// An exact item, the same name in other case and an unknown name: only the unknown one is
		// appended as an eleventh item, and each is shown in its stored spelling.
		const Case cases[] = {{"Beamforming", false}, {"beamFORMING", false}, {"My Own Filter", true}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.stored);
			Executor executor(input, nullptr);
			Properties restored;
			restored.setParam("algorithmName", std::string(c.stored));
			// Configured as when a saved state is restored, before the panel is made.
			executor.configure(&restored);
			auto panel = makePanel(executor);
			QComboBox* combo = algorithms(*panel);
			EXPECT_EQ(combo->count(), c.appended ? 11 : 10);
			EXPECT_EQ(combo->currentText().toStdString(), c.stored);
			if (c.appended)
			{
				EXPECT_EQ(combo->itemText(10).toStdString(), c.stored);
			}
		}
	}

	TEST_F(ExecutorControllerTest, StartNamesTheAlgorithmAndItsControllerReplacesTheChoice)
	{
		Executor executor(input, nullptr);
		auto panel = makePanel(executor);
		// The combo box is editable, so a text that is not in its list can be set.
		algorithms(*panel)->setCurrentText("Add Offset");  // typed: not one of the items
		child<QPushButton>(*panel, "pushButton_start")->click();
		EXPECT_EQ(executor.streamAlgorithmName(), "Add Offset");
		EXPECT_EQ(panel->stream(), executor.outputStream());
		// No dependent controller yet: the algorithm exists only after the first frame.
		EXPECT_EQ(panel->dependentController(), nullptr);

		// The executor creates the algorithm with the first frame, on its worker.
		ASSERT_TRUE(input.open() && input.start());
		// The controller is made on the GUI thread through queued events, so the event loop must
		// run here.
		ASSERT_TRUE(processEventsUntil([&] { return panel->dependentController() != nullptr; }));
		input.stop();
		EXPECT_EQ(offsetControllers.madeOffGuiThread.load(), 0);
		EXPECT_EQ(panel->dependentController()->algorithm(), executor.streamAlgorithm());
		// Once the dependent controller is shown, the choice and the start button are hidden.
		for (const char* hidden : {"label_alg", "comboBox_alg", "pushButton_start"})
			EXPECT_TRUE(child<QWidget>(*panel, hidden)->isHidden()) << hidden;
		auto* box = child<QGroupBox>(*panel, "dependentControllerGroupBox");
		EXPECT_EQ(box->title(), "Stream: Add Offset");
		auto* inner = dynamic_cast<QWidget*>(panel->dependentController());
		ASSERT_NE(inner, nullptr);
		// The dependent controller's widget sits inside the group box titled after the algorithm.
		EXPECT_TRUE(box->isAncestorOf(inner));
		EXPECT_EQ(child<QDoubleSpinBox>(*inner, "offset")->value(), 1000.0);
		Velquari::Testing::saveScreenshot(*panel, "SingleImageStreamAlgorithmExecutorController_running", 307);
	}

	TEST_F(ExecutorControllerTest, EachAlgorithmCreatedSignalReplacesTheDependentController)
	{
		Executor executor(input, nullptr);
		// The name is set before the panel is made, so no start click is needed; the frame emitted
		// below triggers creation.
		executor.setStreamAlgorithmName("Add Offset");
		auto panel = makePanel(executor);
		ASSERT_TRUE(input.open());
		input.emitFrame(0);  // the executor's worker creates the algorithm and signals
		ASSERT_TRUE(processEventsUntil([&] { return offsetControllers.made == 1; }));
		ASSERT_NE(panel->dependentController(), nullptr);

		// A second signal from another thread builds a new controller and deletes the old one,
		// leaving one alive.
		std::thread([&] { executor.algorithmCreated.emit(); }).join();
		ASSERT_TRUE(processEventsUntil([&] { return offsetControllers.made == 2; }));
		EXPECT_EQ(OffsetController::alive.load(), 1);
		EXPECT_NE(panel->dependentController(), nullptr);

		// Without a controller for the algorithm: none, and the choice stays hidden.
		offsetControllers.answers = false;
		std::thread([&] { executor.algorithmCreated.emit(); }).join();
		ASSERT_TRUE(processEventsUntil([&] { return OffsetController::alive == 0; }));
		EXPECT_EQ(panel->dependentController(), nullptr);
		EXPECT_TRUE(algorithms(*panel)->isHidden());
		panel.reset();
		// Destroying the panel leaves no OffsetController behind.
		EXPECT_EQ(OffsetController::alive.load(), 0);
	}

	TEST_F(ExecutorControllerTest, ARestoredExecutorWithTakenOutputGoesStraightToItsAlgorithm)
	{
		// A ready algorithm, as from a restored session; its factory info gives the group box
		// title.
		auto algorithm = std::make_unique<AddOffsetAlgorithm>(nullptr);
		algorithm->setFactoryInfo({"StreamTest.AddOffset", "Add Offset", {}});
		Executor executor(input, std::move(algorithm));
		OwningDataList output = executor.takeOutput();  // the host keeps the output stream
		// With its output already taken, the panel shows the dependent controller at once, without
		// waiting for a frame.
		auto panel = makePanel(executor);
		ASSERT_NE(panel->dependentController(), nullptr);
		EXPECT_EQ(child<QGroupBox>(*panel, "dependentControllerGroupBox")->title(), "Stream: Add Offset");
		EXPECT_TRUE(algorithms(*panel)->isHidden());
		EXPECT_EQ(panel->stream(), executor.outputStream());
	}

	TEST_F(ExecutorControllerTest, AControllerThatFailsItsInitIsLoggedAndDropped)
	{
		OffsetController::throwOnInit = true;
		Executor executor(input, nullptr);
		executor.setStreamAlgorithmName("Add Offset");
		auto panel = makePanel(executor);
		ASSERT_TRUE(input.open());
		input.emitFrame(0);
		ASSERT_TRUE(processEventsUntil([&] { return offsetControllers.made == 1; }));
		// The factory made a controller, but the throw in its init leaves no dependent controller
		// and no live instance.
		EXPECT_EQ(panel->dependentController(), nullptr);
		EXPECT_EQ(OffsetController::alive.load(), 0);
		EXPECT_TRUE(log.contains(Log::Error, kCategory, "Showing the stream algorithm's controller failed: no panel today"));
	}

	TEST_F(ExecutorControllerTest, APanelOutlivingItsExecutorLetsGoOfIt)
	{
		auto executor = std::make_unique<Executor>(input, nullptr);
		executor->setStreamAlgorithmName("Add Offset");
		auto panel = makePanel(*executor);
		ASSERT_TRUE(input.open());
		input.emitFrame(0);
		ASSERT_TRUE(processEventsUntil([&] { return panel->dependentController() != nullptr; }));

		executor.reset();  // with its inner algorithm and output stream
		// Lets the panel handle what the executor's destruction queued, after which it holds no
		// pointer to the executor.
		QCoreApplication::processEvents();
		EXPECT_EQ(panel->executor(), nullptr);
		EXPECT_EQ(panel->stream(), nullptr);
		EXPECT_FALSE(panel->isEnabled());
		// Edits and signals go nowhere; the dependent controller refreshes nothing.
		child<QSpinBox>(*panel, "spinBox_queueSize")->setValue(7);
		// Start, output change, init and a dependent refresh must all do nothing now that the
		// executor is gone.
		panel->onStart();
		panel->onOutputChanged();
		panel->init();
		auto* inner = dynamic_cast<DefaultAlgorithmController*>(panel->dependentController());
		ASSERT_NE(inner, nullptr);
		inner->updateGUI();
		panel.reset();  // AddressSanitizer: nothing of the executor is touched
	}

	// The executor's worker takes the registry after its own mutex when it creates its algorithm; the
	// registry made the executor's panel (which reads the executor under that mutex) under the
	// registry's mutex. ThreadSanitizer reports the opposite order as soon as both were taken.
	TEST_F(ExecutorControllerTest, ControllersAreCreatedWhileFramesFlow)
	{
		// The stream runs through all rounds, so each executor's worker receives frames while its
		// panels are made.
		ASSERT_TRUE(input.open() && input.start());
		for (int round = 0; round < 8; ++round)
		{
			SCOPED_TRACE(round);
			auto executor = std::make_unique<Executor>(input, nullptr);
			// The host takes the output: a panel made after the worker created the algorithm (frames
			// are flowing) shows it at once, one made before learns of it by the signal.
			OwningDataList output = executor->takeOutput();
			executor->setStreamAlgorithmName("Add Offset");
			// The panel may be made before or after the worker has created the algorithm; either
			// way a dependent controller must appear.
			auto panel = makePanel(*executor);
			ASSERT_TRUE(processEventsUntil([&] { return panel->dependentController() != nullptr; }));
			// Another panel for the running executor: it shows its own dependent controller at once.
			auto second = makePanel(*executor);
			EXPECT_NE(second->dependentController(), nullptr);
			// Odd rounds destroy the executor while both panels still exist; even rounds destroy
			// the panels first, at the end of the scope in reverse declaration order.
			if (round % 2)
				executor.reset();  // the panels outlive it
		}
		input.stop();
		// Even with frames flowing, every controller was made on the GUI thread.
		EXPECT_EQ(offsetControllers.madeOffGuiThread.load(), 0);
	}
}
