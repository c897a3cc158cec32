#include "BModeFigure.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QFont>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <velquari/Core/Log.h>
#include <velquari/Core/MemoryBudget.h>
#include <velquari/Core/OutputFile.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Velquari::Tool
{
	namespace
	{
		constexpr int kMarginLeft = 72;
		constexpr int kMarginTop = 16;
		constexpr int kMarginBottom = 56;
		constexpr int kGap = 24;
		constexpr int kBarWidth = 20;
		constexpr int kMarginRight = 72;
		constexpr int kTick = 6;

		constexpr const char* kFigureMemory = "the B-mode figure";

		/// Bytes of a Qt image of `format`, whose rows Qt aligns to 4 bytes.
		std::uint64_t qtImageBytes(int width, int height, QImage::Format format)
		{
			const std::uint64_t bits = std::uint64_t(QImage::toPixelFormat(format).bitsPerPixel());
			return (std::uint64_t(width) * bits + 31) / 32 * 4 * std::uint64_t(height);
		}

		/// Qt leaves an image null where its memory cannot be had, and a painter or a scan line of
		/// a null image writes through a null pointer: such an image ends the drawing instead.
		QImage checked(QImage image, int width, int height, QImage::Format format)
		{
			if (image.isNull())
				throw AllocationFailure(qtImageBytes(width, height, format), kFigureMemory);
			return image;
		}

		QImage figureImage(int width, int height, QImage::Format format)
		{
			return checked(QImage(width, height, format), width, height, format);
		}

		/// Qt's own messages (about the platform it runs on, such as a missing runtime folder) go to
		/// the log at debug level; critical ones as errors.
		void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
		{
			const int level = type == QtCriticalMsg || type == QtFatalMsg ? Log::Error : Log::Debug;
			Log::write(level, "Qt", "{}", message.toStdString());
		}

		/// Qt draws text only with an application object. The tool has none, so one is made on the
		/// offscreen platform the first time (unless the process has its own) and kept for the
		/// life of the process: destroyed at exit it would outlive Qt's own globals, and the
		/// offscreen platform does not free its screen when an application goes.
		void ensureGuiApplication()
		{
			static std::once_flag once;
			std::call_once(once, [] {
				if (QCoreApplication::instance())
					return;
				qInstallMessageHandler(&logQtMessage);
				if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
					qputenv("QT_QPA_PLATFORM", "offscreen");
				static int argc = 1;
				static char name[] = "velquari";
				static char* argv[] = {name, nullptr};
				static QGuiApplication* application = new QGuiApplication(argc, argv);
				(void)application;
			});
		}

		/// A round tick step (1, 2 or 5 times a power of ten) giving about `count` ticks over `span`.
		double tickStep(double span, int count)
		{
			const double raw = span / count;
			const double power = std::pow(10.0, std::floor(std::log10(raw)));
			for (const double m : {1.0, 2.0, 5.0})
				if (m * power >= raw)
					return m * power;
			return 10 * power;
		}

		/// "12", "2.5", "-0.5": the shortest text that tells ticks of `step` apart.
		QString tickText(double value, double step)
		{
			const int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
			const double shown = std::abs(value) < step * 1e-6 ? 0.0 : value;
			return QString::fromStdString(fmt::format("{:.{}f}", shown, decimals));
		}

		void check(const BModeImage& image)
		{
			if (image.width < 1 || image.height < 1)
				throw std::invalid_argument("a B-mode figure needs an image of at least one pixel");
			if (image.grey.size() != std::size_t(image.width) * std::size_t(image.height))
				throw std::invalid_argument(fmt::format("a B-mode figure of {} x {} pixels was given {} grey levels",
				                                        image.width, image.height, image.grey.size()));
			const double w = image.right - image.left, h = image.bottom - image.top;
			if (!std::isfinite(image.left) || !std::isfinite(image.top) || !std::isfinite(w) || !std::isfinite(h) ||
			    w <= 0 || h <= 0)
				throw std::invalid_argument(
				    fmt::format("a B-mode figure needs a finite, positive extent; was given lateral {} to {} mm, depth {} "
				                "to {} mm",
				                image.left, image.right, image.top, image.bottom));
		}

		FigureLayout layoutFor(const BModeImage& image, int imageSize)
		{
			const double w = image.right - image.left, h = image.bottom - image.top;
			const double scale = imageSize / std::max(w, h);
			FigureLayout l;
			l.imageX = kMarginLeft;
			l.imageY = kMarginTop;
			l.imageWidth = std::max(1, int(std::lround(w * scale)));
			l.imageHeight = std::max(1, int(std::lround(h * scale)));
			l.barX = l.imageX + l.imageWidth + kGap;
			l.barY = l.imageY;
			l.barWidth = kBarWidth;
			l.barHeight = std::max(l.imageHeight, 64);
			l.width = l.barX + l.barWidth + kMarginRight;
			l.height = l.imageY + std::max(l.imageHeight, l.barHeight) + kMarginBottom;
			return l;
		}

		void drawImage(QPainter& painter, const BModeImage& image, const FigureLayout& l)
		{
			QImage source = figureImage(image.width, image.height, QImage::Format_Grayscale8);
			for (int y = 0; y < image.height; ++y)
				std::copy_n(image.grey.data() + std::size_t(y) * std::size_t(image.width), image.width, source.scanLine(y));
			// Nearest neighbour: every sample keeps its grey level.
			painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
			painter.drawImage(QRect(l.imageX, l.imageY, l.imageWidth, l.imageHeight), source);
		}

		void drawAxes(QPainter& painter, const BModeImage& image, const FigureLayout& l)
		{
			const QFontMetrics metrics(painter.font());
			const double mmPerPixelX = (image.right - image.left) / l.imageWidth;
			const double mmPerPixelY = (image.bottom - image.top) / l.imageHeight;
			const int axisY = l.imageY + l.imageHeight + 2;
			const int axisX = l.imageX - 3;
			painter.drawLine(l.imageX, axisY, l.imageX + l.imageWidth - 1, axisY);
			painter.drawLine(axisX, l.imageY, axisX, l.imageY + l.imageHeight - 1);

			const double stepX = tickStep(image.right - image.left, 6);
			for (double v = std::ceil(image.left / stepX) * stepX; v <= image.right + 1e-9 * stepX; v += stepX)
			{
				const int x = l.imageX + int(std::lround((v - image.left) / mmPerPixelX));
				painter.drawLine(x, axisY, x, axisY + kTick);
				const QString text = tickText(v, stepX);
				painter.drawText(x - metrics.horizontalAdvance(text) / 2, axisY + kTick + metrics.ascent() + 1, text);
			}
			const QString lateral = QStringLiteral("lateral (mm)");
			painter.drawText(l.imageX + (l.imageWidth - metrics.horizontalAdvance(lateral)) / 2,
			                 axisY + kTick + 2 * metrics.height() + 4, lateral);

			const double stepY = tickStep(image.bottom - image.top, 8);
			for (double v = std::ceil(image.top / stepY) * stepY; v <= image.bottom + 1e-9 * stepY; v += stepY)
			{
				const int y = l.imageY + int(std::lround((v - image.top) / mmPerPixelY));
				painter.drawLine(axisX - kTick, y, axisX, y);
				const QString text = tickText(v, stepY);
				painter.drawText(axisX - kTick - 3 - metrics.horizontalAdvance(text), y + metrics.ascent() / 2, text);
			}
			const QString depth = QStringLiteral("depth (mm)");
			painter.save();
			painter.translate(metrics.height(), l.imageY + (l.imageHeight + metrics.horizontalAdvance(depth)) / 2);
			painter.rotate(-90);
			painter.drawText(0, 0, depth);
			painter.restore();
		}

		void drawBar(QPainter& painter, const BModeImage& image, const FigureLayout& l)
		{
			QImage bar = figureImage(1, l.barHeight, QImage::Format_Grayscale8);
			for (int y = 0; y < l.barHeight; ++y)
				bar.scanLine(y)[0] =
				    std::uint8_t(std::lround(255.0 * (l.barHeight - 1 - y) / std::max(1, l.barHeight - 1)));
			painter.drawImage(QRect(l.barX, l.barY, l.barWidth, l.barHeight), bar);
			painter.drawRect(l.barX - 1, l.barY - 1, l.barWidth + 1, l.barHeight + 1);

			const QFontMetrics metrics(painter.font());
			const bool decibel = std::isfinite(image.dynamicRange) && image.dynamicRange > 0;
			// Decibels from 0 (top) down to -range, or grey levels from 255 down to 0.
			const double range = decibel ? image.dynamicRange : 255.0;
			const double step = tickStep(range, 5);
			const int x = l.barX + l.barWidth;
			for (double v = 0; v <= range + 1e-9 * step; v += step)
			{
				const int y = l.barY + int(std::lround(v / range * (l.barHeight - 1)));
				painter.drawLine(x, y, x + kTick, y);
				const QString text = tickText(decibel ? -v : 255.0 - v, step);
				painter.drawText(x + kTick + 3, y + metrics.ascent() / 2, text);
			}
			const QString unit = decibel ? QStringLiteral("dB") : QStringLiteral("grey");
			painter.drawText(l.barX + (l.barWidth - metrics.horizontalAdvance(unit)) / 2,
			                 l.barY + l.barHeight + metrics.height() + 4, unit);
		}
	}

	Figure drawBModeFigure(const BModeImage& image, int imageSize)
	{
		check(image);
		if (imageSize < 1)
			throw std::invalid_argument("a B-mode figure needs an image size of at least one pixel");
		ensureGuiApplication();
		Figure figure;
		figure.layout = layoutFor(image, imageSize);
		const FigureLayout& l = figure.layout;

		QImage canvas = figureImage(l.width, l.height, QImage::Format_RGB32);
		canvas.fill(Qt::black);
		{
			QPainter painter(&canvas);
			drawImage(painter, image, l);
			painter.setPen(QPen(Qt::white, 1));
			QFont font = painter.font();
			font.setPixelSize(12);
			painter.setFont(font);
			drawAxes(painter, image, l);
			drawBar(painter, image, l);
		}
		const QImage grey = checked(canvas.convertToFormat(QImage::Format_Grayscale8), l.width, l.height,
		                            QImage::Format_Grayscale8);
		figure.grey.resize(std::size_t(l.width) * std::size_t(l.height));
		for (int y = 0; y < l.height; ++y)
			std::copy_n(grey.constScanLine(y), l.width, figure.grey.data() + std::size_t(y) * std::size_t(l.width));
		return figure;
	}

	bool writeBModeFigure(const BModeImage& image, const OutputTarget& target, std::string* error)
	{
		Figure figure;
		try
		{
			figure = drawBModeFigure(image);
		}
		catch (const std::invalid_argument& e)
		{
			if (error)
				*error = e.what();
			return false;
		}
		const FigureLayout& l = figure.layout;
		QImage out = figureImage(l.width, l.height, QImage::Format_Grayscale8);
		for (int y = 0; y < l.height; ++y)
			std::copy_n(figure.grey.data() + std::size_t(y) * std::size_t(l.width), l.width, out.scanLine(y));
		return writePngFile(out, target, error);
	}

	bool writePngFile(const QImage& image, const OutputTarget& target, std::string* error)
	{
		// Encoded in memory, then written and committed as a whole.
		QByteArray bytes;
		QBuffer buffer(&bytes);
		if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
		{
			if (error)
				*error = "the PNG image could not be encoded";
			return false;
		}
		return writeOutputFile(target, bytes.constData(), std::size_t(bytes.size()), error);
	}
}

// Fontconfig, which Qt asks for the fonts of the axes, keeps a cache of its own for the life of
// the process and never frees it; LeakSanitizer builds are told so (the hook is read only by them).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libfontconfig.so\n";
}
