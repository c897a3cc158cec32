#pragma once

#include <velquari/Core/Signal.h>

#include <QtWidgets/QWidget>

#include <atomic>

namespace Velquari
{
	class Stream;
	class StreamAlgorithmBase;

	/// Base of the panels that drive a stream: keeps the stream algorithm and, from `init` on, the
	/// stream it makes. The stream and the algorithm may be destroyed before the panel; the panel
	/// then holds none. Algorithms and panels are destroyed on the GUI thread.
	class StreamControllerBase : public QWidget
	{
		Q_OBJECT

	public:
		/// `startStream`: whether `init` starts the stream when it is not running.
		StreamControllerBase(StreamAlgorithmBase* algorithm, bool startStream, QWidget* parent = nullptr);
		~StreamControllerBase() override;

		/// The algorithm; null once it was destroyed.
		StreamAlgorithmBase* streamAlgorithm() const { return m_algorithm.load(); }
		/// The stream bound by `init`; null before, and after the stream is destroyed.
		Stream* stream() const { return m_stream.load(); }

		/// Binds the algorithm's stream, computing the algorithm first (on this thread) when it has
		/// none yet; then starts it when asked to at construction. Called again, it binds the
		/// algorithm's current stream.
		void init();

	private:
		void bind(Stream* stream);

		std::atomic<StreamAlgorithmBase*> m_algorithm;
		bool m_startStream;
		std::atomic<Stream*> m_stream{nullptr};
		SignalConnectionPtr m_destroyedConnection;
		SignalConnectionPtr m_algorithmDestroyedConnection;
	};
}
