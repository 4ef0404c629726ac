// pixmora3-decode: the imaging library's decoder helper. OpenDib starts it for each picture file;
// it decodes the file it is handed inside a sandbox and answers with the picture.
#include "imaging/isolation.h"

int main(int argc, char** argv) {
    return pixmora::RunHelper(argc, argv, pixmora::PictureJob());
}
