// trennwerk-png-decode: decodes one PNG file with transparency for "PNG Bild mit Transparenz
// öffnen..." inside the imaging library's sandbox and answers with colours and mask.
#include "files/PngOpen.h"

int main(int argc, char** argv) {
    return pixmora::RunHelper(argc, argv, pngio::TransparencyJob());
}
