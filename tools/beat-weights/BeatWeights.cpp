// beat-weights SEED OUT: writes a stand-in weight file of the beat network for the seed and
// prints its SHA-256 on the standard output.

#include "tools/beat-weights/BeatWeightsGenerator.h"

#include "inference/models/Sha256.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: beat-weights SEED OUT\n";
        return 2;
    }
    try
    {
        std::size_t used = 0;
        const std::string seedText = argv[1];
        const auto seed = std::stoull (seedText, &used, 0);
        if (used != seedText.size())
            throw std::invalid_argument ("the seed must be an unsigned integer");

        const auto file = t2tools::makeBeatWeights (seed);
        const std::string path = argv[2];
        const std::string temporary = path + ".partial";
        {
            std::ofstream out (temporary, std::ios::binary | std::ios::trunc);
            out.write (reinterpret_cast<const char*> (file.data()), static_cast<std::streamsize> (file.size()));
            out.close();
            if (! out)
                throw std::runtime_error ("cannot write " + temporary);
        }
        // Renamed into place, so a reader never sees half a file.
        if (std::rename (temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error ("cannot rename " + temporary + " to " + path);

        se::inference::models::Sha256 hash;
        hash.update (file.data(), file.size());
        std::cout << hash.finish() << '\n';
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "beat-weights: " << error.what() << '\n';
        return 1;
    }
}
