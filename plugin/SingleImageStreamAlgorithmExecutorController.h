#pragma once

#include <velquari/Core/Signal.h>
#include <velquari/Gui/StreamControllerBase.h>
#include <velquari/Lib/AlgorithmController.h>

#include <memory>

class QGroupBox;

namespace Velquari
{
	class AlgorithmObserver;
}

namespace Velquari::US
{
	class SingleImageStreamAlgorithmExecutor;

	/// Panel of a `SingleImageStreamAlgorithmExecutor`: the algorithm to run on every frame (a
	/// display name, chosen or typed), the queue size, the image index, blocking and GPU
	/// processing, and "Start". Once the executor has created its inner algorithm (on its worker,
	/// with the first frame), the choice is hidden and the inner algorithm's own controller is
	/// shown in the panel, in a group box titled "Stream: " and the algorithm's name.
	///
	/// Every edit is assigned to the executor's parameter at once; changes of the executor's
	/// parameters made elsewhere, and the executor's signals from its worker, reach the widgets on
	/// the GUI thread only. The executor may be destroyed before the panel: the panel is then
	/// disabled and touches nothing of it.
	class SingleImageStreamAlgorithmExecutorController : public StreamControllerBase,
	                                                     public AlgorithmController,
	                                                     public SignalReceiver
	{
		Q_OBJECT

	public:
		explicit SingleImageStreamAlgorithmExecutorController(SingleImageStreamAlgorithmExecutor* executor);
		~SingleImageStreamAlgorithmExecutorController() override;

		/// Shows the executor's parameters and connects the edits; goes straight to the inner
		/// algorithm's controller when a restored executor has one and its output was taken.
		void init() override;

		/// The executor, or null once it was destroyed.
		SingleImageStreamAlgorithmExecutor* executor() const;
		/// The inner algorithm's controller, or null.
		AlgorithmController* dependentController() const { return m_dependent.get(); }

	public Q_SLOTS:
		void onQueueSizeChanged(int value);
		void onImageIndexChanged(int value);
		void onRunOnGPUChanged(bool on);
		void onBlockingChanged(bool on);
		/// Names the chosen algorithm and binds the executor's output stream.
		void onStart();
		/// The inner algorithm exists: hides the choice and shows the algorithm's controller.
		void onOutputChanged();

	private Q_SLOTS:
		/// Shows the executor's parameters and algorithm name without running any reaction.
		void updateGUI();

	private:
		struct Form;

		/// Replaces the dependent controller by a new one for the executor's inner algorithm.
		void createDependentController();
		void removeDependentController();

		std::unique_ptr<Form> m_ui;
		/// Follows the executor's parameters and its destruction.
		std::unique_ptr<AlgorithmObserver> m_executor;
		std::unique_ptr<AlgorithmController> m_dependent;
		/// Frames the dependent controller under its title; made with the first one.
		QGroupBox* m_dependentBox = nullptr;
	};
}
