/*
 * Holds the expected registration of each algorithm as strings and one number, so the tests on
 * both sides compare against a single table in which row order is the menu order.
 */
#pragma once

#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	/// One algorithm as the host sees it.
	struct Registration
	{
		std::string id;
		// Menu levels separated by semicolons; in every row the last level equals displayName.
		std::string menuPath;
		// 2 for the two scan conversions under Ultrasound;Advanced, 0 for every other row.
		int flags;
		std::string displayName;
	};

	/// The plug-in's algorithms, in menu order (one line per algorithm; shared by the plug-in's and
	/// the host tool's tests).
	inline const std::vector<Registration> registrationTable = {
	    {"Quorvane.CreateStreamIoSimulatedChannelData", "IO;Streaming;Simulated Ultrasound Channel Data", 0,
	     "Simulated Ultrasound Channel Data"},
	    {"Quorvane.ChannelDataFilter", "Ultrasound;Filter Channel Data", 0, "Filter Channel Data"},
	    {"Quorvane.ChannelDataRemapping", "Ultrasound;Remap Channel Data", 0, "Remap Channel Data"},
	    {"Quorvane.EnvelopeDetection", "Ultrasound;Envelope Detection", 0, "Envelope Detection"},
	    {"Quorvane.LogCompression", "Ultrasound;Log Compression", 0, "Log Compression"},
	    {"Quorvane.IqDemodulation", "Ultrasound;IQ Demodulation", 0, "IQ Demodulation"},
	    {"Quorvane.Beamforming", "Ultrasound;Beamforming", 0, "Beamforming"},
	    {"Quorvane.ScanConversionUltrafastImaging", "Ultrasound;Advanced;Scan-conversion for Ultrafast Imaging", 2,
	     "Scan-conversion for Ultrafast Imaging"},
	    {"Quorvane.StreamScanConversion", "Ultrasound;Advanced;Advanced Scan-conversion", 2,
	     "Advanced Scan-conversion"},
	    {"Quorvane.SingleImageStreamAlgorithmExecutor", "Ultrasound;Advanced;Execute Stream Algorithm", 0,
	     "Execute Stream Algorithm"},
	};
}
